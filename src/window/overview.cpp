/*
 * Lays out the device line and three figure cards, then changes them through the widget paths kept
 * from construction. The value labels are stored in the order of kFigures, and show_figures relies
 * on that order to put each number under its heading. The step labels are made by the caller; here
 * only their state changes.
 */
#include "window/overview.h"

#include "core/text.h"
#include "window/control_plan.h"
#include "window/texts.h"
#include "window/theme_seam.h"
#include "window/tk/tk.h"

namespace gui {

namespace {

struct Figure {
  const char* heading;
  const char* colour;
};
// The order is shared with show_figures: photos, videos, then size. The constructor's loop reads
// exactly three entries, so a change here needs both places changed.
constexpr Figure kFigures[] = {{"PHOTOS", "#65baff"}, {"VIDEOS", "#bca0ff"}, {"LIBRARY SIZE", "#54d4ee"}};

// Stands in each card from construction until the first show_figures, and again after
// clear_figures.
constexpr const char* kNoFigure = "\xe2\x80\x94";

}  // namespace

Overview::Overview(tk::Interp& tcl, const std::string& main, const CardMaker& make_card, std::vector<std::string> steps)
    : tcl_(tcl), device_line_(main + ".overview.device"), steps_(std::move(steps)), controls_(tcl) {
  const std::string row = main + ".overview";
  tcl.call({"ttk::frame", row});
  tcl.call({"pack", row, "-fill", "x", "-pady", tk::List{5, 6}});
  tcl.call({"ttk::label", row + ".title", "-text", "LIBRARY OVERVIEW", "-style", "Muted.TLabel", "-font",
            theme::font(8, true)});
  tcl.call({"pack", row + ".title", "-side", "left"});
  tcl.call({"ttk::label", device_line_, "-text", "\xe2\x97\x8f  Ready to connect", "-foreground", theme::ACCENT});
  tcl.call({"pack", device_line_, "-side", "right"});

  const std::string metrics = main + ".metrics";
  tcl.call({"ttk::frame", metrics});
  tcl.call({"pack", metrics, "-fill", "x", "-pady", tk::List{0, 12}});
  for (int i = 0; i < 3; ++i) {
    tcl.call({"grid", "columnconfigure", metrics, i, "-weight", 1, "-uniform", "metric"});
    // The returned path becomes the parent of the heading and value labels, so the card must exist
    // by then.
    const std::string card = make_card(metrics);
    // A uniform group makes the columns equal, padding included; with the same 8 pixels of padding in
    // every column (0 and 8, 4 and 4, 8 and 0) the cards are equal too, 12 pixels apart and flush with
    // the row's edges.
    tcl.call({"grid", card, "-row", 0, "-column", i, "-sticky", "nsew", "-padx", tk::List{4 * i, 8 - 4 * i}});
    tcl.call({"ttk::label", card + ".heading", "-text", kFigures[i].heading, "-style", "CardMuted.TLabel", "-font",
              theme::font(8, true)});
    tcl.call({"pack", card + ".heading", "-anchor", "w"});
    const std::string value = card + ".value";
    tcl.call({"ttk::label", value, "-text", kNoFigure, "-style", "Number.TLabel"});
    // A colour set on the widget itself overrides the one from the shared Number.TLabel style, so
    // each figure can differ.
    tcl.call({value, "configure", "-foreground", kFigures[i].colour});
    tcl.call({"pack", value, "-anchor", "w", "-pady", 0});
    figures_.push_back(value);
  }
}

void Overview::show_device_line(const std::string& line, std::string_view colour) {
  tcl_.call({device_line_, "configure", "-text", line, "-foreground", colour});
}

void Overview::show_figures(const core::MediaCounts& totals, std::int64_t size) {
  tcl_.call({figures_[0], "configure", "-text", core::group_thousands(totals.photos)});
  tcl_.call({figures_[1], "configure", "-text", core::group_thousands(totals.videos)});
  tcl_.call({figures_[2], "configure", "-text", utils::human_size(static_cast<double>(size))});
}

void Overview::clear_figures() {
  for (const std::string& value : figures_) tcl_.call({value, "configure", "-text", kNoFigure});
}

void Overview::apply(const ControlPlan& plan) {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    // With active_step 1, the second label is selected and the others are not. Comparing as int
    // lets a negative step match no label, which clears every highlight.
    const bool active = static_cast<int>(i) == plan.active_step;
    // In ttk a leading "!" switches the state flag off and leaves the label's other flags alone.
    controls_.apply(steps_[i], {"state", active ? "selected" : "!selected"});
  }
}

}  // namespace gui
