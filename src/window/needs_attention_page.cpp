/*
 * Builds the issue page's widgets and keeps the list's rows current. Failed files go through one
 * counter, failed_rows_: while it answers add_row, a file gets a row of its own, and otherwise one
 * summary row is created once and then rewritten in place. clear() resets the counter, the
 * remembered summary row and the list together, so the three stay in step.
 */
#include "window/needs_attention_page.h"

#include "core/text.h"
#include "window/control_plan.h"
#include "window/list_view.h"
#include "window/texts.h"
#include "window/theme_seam.h"

namespace gui {

NeedsAttentionPage::NeedsAttentionPage(tk::Interp& tcl, const std::string& page, const std::string& list_frame,
                                       const std::string& retry_command, const std::string& details_command)
    : tcl_(tcl), caption_(page + ".head.caption"), retry_(page + ".head.retry"), controls_(tcl) {
  const std::string head = page + ".head";
  tcl.call({"ttk::frame", head, "-style", "Card.TFrame"});
  tcl.call({"pack", head, "-fill", "x", "-pady", tk::List{0, 8}});
  tcl.call({"ttk::label", caption_, "-text", "No issues to report.", "-style", "CardMuted.TLabel"});
  tcl.call({"pack", caption_, "-side", "left"});
  tcl.call({"ttk::button", retry_, "-text", "Retry failed files", "-command", tcl.script(retry_command)});
  tcl.call({"pack", retry_, "-side", "right"});
  // Has to precede the bindings, which need the list's path, and the hint, because pack's -before
  // option fails unless list_frame is already packed.
  list_ = build_list_view(tcl, list_frame, {{"name", "FILE / STEP", 190}, {"error", "WHAT HAPPENED", 400}});
  tcl.bind(list_, "<Double-1>", details_command);
  tcl.bind(list_, "<Return>", details_command);
  const std::string hint = page + ".hint";
  tcl.call({"ttk::label", hint, "-text", "Double-click an issue, or select it and press Enter, for full details.",
            "-style", "CardMuted.TLabel", "-font", theme::font(8)});
  // Below the list, packed ahead of it: the hint keeps its line when the page is short and the list
  // takes only the height that remains.
  tcl.call({"pack", hint, "-side", "bottom", "-anchor", "w", "-pady", tk::List{5, 0}, "-before", list_frame});
}

void NeedsAttentionPage::apply(const ControlPlan& plan) { controls_.set_usable(retry_, plan.retry); }

std::optional<NeedsAttentionPage::Row> NeedsAttentionPage::selected_row() const {
  const std::vector<tk::Obj> selection = tcl_.call({list_, "selection"}).to_list();
  if (selection.empty()) return std::nullopt;
  std::vector<std::string> values = tcl_.call({list_, "item", selection.front(), "-values"}).to_strings();
  // Pads a short value list with empty strings, so both reads below stay in bounds.
  values.resize(2);
  return Row{values[0], values[1]};
}

void NeedsAttentionPage::set_caption(const std::string& text) { tcl_.call({caption_, "configure", "-text", text}); }

void NeedsAttentionPage::add_row(const std::string& step, const std::string& what) {
  // The empty parent is the tree's root and "end" the last place, so a row added after the summary
  // row lands below it.
  tcl_.call({list_, "insert", "", "end", "-values", tk::List{core::display_line(step), core::display_line(what)}});
}

void NeedsAttentionPage::clear() {
  failed_rows_.reset();
  more_failed_item_.clear();
  // The children of the root are all the rows; on an empty list this deletes nothing.
  tcl_.call({list_, "delete", tcl_.call({list_, "children", ""})});
}

void NeedsAttentionPage::add_failed_row(const event::Failed& failed) {
  // Ask once per failure: the answer decides between a row of its own and the summary row.
  if (failed_rows_.count_one() == FailedRowLimit::Action::add_row) {
    add_row(core::display_path(core::file_name_of(failed.path)), failed.reason);
  } else {
    show_more_failed_row();
  }
}

void NeedsAttentionPage::add_more_failed(const event::MoreFailed& more) {
  // A zero or negative count leaves both the counter and the list untouched.
  if (more.count <= 0) return;
  failed_rows_.count_hidden(more.count);
  show_more_failed_row();
}

void NeedsAttentionPage::show_more_failed_row() {
  auto [step, what] = more_failed_row(failed_rows_.hidden());
  // Asking for the item first matters because treeview raises an error when an unknown id is
  // configured.
  if (!more_failed_item_.empty() && tcl_.call({list_, "exists", more_failed_item_}).to_bool()) {
    tcl_.call({list_, "item", more_failed_item_, "-values", tk::List{step, what}});
  } else {
    // Insert returns the new item's id, kept so that the next hidden failure updates this row.
    more_failed_item_ = tcl_.call({list_, "insert", "", "end", "-values", tk::List{step, what}}).str();
  }
}

}  // namespace gui
