/*
 * Builds a card of ttk widgets once, then changes it through Tcl calls on the stored widget paths.
 * Tk itself holds what is shown: the running-job updates and the snapshot read the widgets and the
 * detail variable back, so no second copy can go stale. Button settings take another way, through
 * controls_. A scan's moving bar has to be stopped and then reset before the same bar can show a
 * transfer's percentage.
 */
#include "window/status_card.h"

#include <vector>

#include "window/control_plan.h"
#include "window/texts.h"
#include "window/theme_seam.h"

namespace gui {

StatusCard::StatusCard(tk::Interp& tcl, const std::string& card, const Commands& commands)
    : tcl_(tcl),
      status_label_(card + ".state.label"),
      percent_label_(card + ".state.percent"),
      progress_(card + ".progress"),
      scan_(card + ".actions.scan"),
      transfer_(card + ".actions.transfer"),
      stop_(card + ".actions.stop"),
      pause_(card + ".actions.pause"),
      controls_(tcl) {
  tcl.call({"ttk::frame", card + ".state", "-style", "Card.TFrame"});
  tcl.call({"pack", card + ".state", "-fill", "x"});
  tcl.call({"ttk::label", status_label_, "-text", "A fresh start for your camera roll.", "-style", "Section.TLabel"});
  tcl.call({"pack", status_label_, "-side", "left"});
  tcl.call({"ttk::label", percent_label_, "-text", "", "-style", "Card.TLabel", "-foreground", theme::ACCENT});
  tcl.call({"pack", percent_label_, "-side", "right"});
  tcl.set_var(kDetailVar, "Connect your device with a USB cable, then scan to get started.");
  tcl.call({"ttk::label", card + ".detail", "-textvariable", tk::Interp::var_name(kDetailVar), "-style",
            "CardMuted.TLabel", "-wraplength", 650});
  tcl.call({"pack", card + ".detail", "-fill", "x", "-pady", tk::List{7, 10}});
  tcl.call({"ttk::progressbar", progress_, "-orient", "horizontal", "-maximum", 100, "-mode", "determinate"});
  tcl.call({"pack", progress_, "-fill", "x", "-pady", tk::List{0, 12}});
  const std::string actions = card + ".actions";
  tcl.call({"ttk::frame", actions, "-style", "Card.TFrame"});
  tcl.call({"pack", actions, "-fill", "x"});
  auto button = [&](const std::string& path, const char* text, const char* style, const std::string& command) {
    std::vector<tk::Word> words{"ttk::button", path, "-text", text, "-command", tcl.script(command)};
    // With no style given, the option is left out and ttk's default button look applies; Pause is
    // the one button made this way.
    if (style != nullptr) {
      words.emplace_back("-style");
      words.emplace_back(style);
    }
    tcl.call(words);
  };
  button(scan_, "Scan my device", "Accent.TButton", commands.scan);
  tcl.call({"pack", scan_, "-side", "left", "-padx", tk::List{0, 9}});
  button(transfer_, "Start transfer", "Accent.TButton", commands.transfer);
  tcl.call({"pack", transfer_, "-side", "left"});
  button(stop_, "Stop", "Quiet.TButton", commands.stop);
  // Widgets packed to the right fill from the edge inwards, so Stop sits outermost and Pause,
  // packed next, to its left.
  tcl.call({"pack", stop_, "-side", "right"});
  button(pause_, "Pause", nullptr, commands.pause);
  tcl.call({"pack", pause_, "-side", "right", "-padx", 8});
}

void StatusCard::apply(const ControlPlan& plan) {
  controls_.set_usable(scan_, plan.scan);
  controls_.set_usable(transfer_, plan.transfer);
  // Pause changes its text as well as its state, so both options go in one configure instead of
  // set_usable.
  controls_.apply(pause_, {"configure", "-state", plan.pause ? "normal" : "disabled", "-text", plan.pause_text});
  controls_.set_usable(stop_, plan.stop);
}

void StatusCard::set_status(const std::string& text) { tcl_.call({status_label_, "configure", "-text", text}); }

void StatusCard::set_detail(const std::string& text) { tcl_.set_var(kDetailVar, text); }

void StatusCard::set_percent(const std::string& text) { tcl_.call({percent_label_, "configure", "-text", text}); }

void StatusCard::show_figures(const std::string& detail) {
  // Compared with the variable itself, so a text written meanwhile by set_detail or show is
  // noticed and replaced.
  if (tcl_.get_string(kDetailVar) != detail) tcl_.set_var(kDetailVar, detail);
}

void StatusCard::show_progress(double percent) {
  // Tk redraws a widget, and lays out its neighbours again, on every configure.
  const double value = progress_value(percent);
  if (tcl_.call({progress_, "cget", "-value"}).to_double() != value) {
    tcl_.call({progress_, "configure", "-value", value});
  }
  // The figure comes from the value the bar now holds, not from `percent`, so the two agree even
  // when the bar needed no write.
  const std::string figure = percent_text(tcl_.call({progress_, "cget", "-value"}).to_double());
  if (tcl_.call({percent_label_, "cget", "-text"}).str() != figure) set_percent(figure);
}

void StatusCard::start_busy_bar() {
  tcl_.call({progress_, "configure", "-mode", "indeterminate"});
  // The bar advances every 15 milliseconds on a Tk timer, which runs until stop_busy_bar.
  tcl_.call({progress_, "start", 15});
}

void StatusCard::stop_busy_bar() { tcl_.call({progress_, "stop"}); }

// Changing the mode does not end the timer of start_busy_bar: call stop_busy_bar first, or the bar
// keeps creeping up from 0. The percent label is left as it was.
void StatusCard::reset_bar() { tcl_.call({progress_, "configure", "-mode", "determinate", "-value", 0}); }

// 100 is the bar's -maximum. The mode is not changed, so this reads as full only in determinate
// mode.
void StatusCard::fill_bar() { tcl_.call({progress_, "configure", "-value", 100}); }

StatusCard::Shown StatusCard::shown() const {
  Shown shown;
  shown.status = tcl_.call({status_label_, "cget", "-text"}).str();
  shown.detail = tcl_.get_string(kDetailVar);
  shown.percent = tcl_.call({percent_label_, "cget", "-text"}).str();
  shown.bar = tcl_.call({progress_, "cget", "-value"});
  return shown;
}

// Restores texts and bar value only; the bar's mode and the buttons stay as they are.
void StatusCard::show(const Shown& shown) {
  set_status(shown.status);
  set_detail(shown.detail);
  set_percent(shown.percent);
  tcl_.call({progress_, "configure", "-value", shown.bar});
}

void StatusCard::release() { tcl_.unset_var(kDetailVar); }

}  // namespace gui
