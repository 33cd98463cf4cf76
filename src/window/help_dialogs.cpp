// The help and details dialogs: Connection help, the library help with its link to the vendor's guide,
// and the details of a Needs attention row.
#include "core/errors.h"
#include "window/app_window.h"
#include "window/help_texts.h"
#include "window/needs_attention_page.h"
#include "window/theme_seam.h"
#include "window/tk/dialogs.h"

namespace gui {

// Without a selected row there is nothing to describe, so the call ends with no dialog. Otherwise
// the row's step becomes the title and its what the message.
void AppWindow::show_issue_details() {
  const std::optional<NeedsAttentionPage::Row> row = issues_->selected_row();
  if (!row) return;
  dialogs_->show_message({tk::MessageKind::info, row->step, row->what, ""});
}

void AppWindow::show_help() {
  dialogs_->show_message({tk::MessageKind::info, "Connect your iPhone or iPad", connection_help_text(), ""});
}

// Builds its own toplevel because this dialog needs a link button beside Got it. The function
// returns once the window is up; the commands registered here do the rest when they are pressed.
void AppWindow::show_library_help() {
  tk::Interp& tcl = *interp_;
  const std::string dialog = ".library_help";
  // The dialog has a fixed path, and Tk refuses to create a second widget under the same one.
  // Opening the help again therefore replaces the window.
  if (tcl.call({"winfo", "exists", dialog}).to_bool()) tcl.call({"destroy", dialog});
  tcl.call({"toplevel", dialog, "-background", theme::CARD});
  tcl.call({"wm", "title", dialog, "Why the file count can differ"});
  tcl.call({"wm", "resizable", dialog, 0, 0});
  tcl.call({"wm", "transient", dialog, "."});
  const std::string body = dialog + ".body";
  tcl.call({"ttk::frame", body, "-style", "Card.TFrame", "-padding", 24});
  tcl.call({"pack", body, "-fill", "both", "-expand", 1});
  tcl.call({"ttk::label", body + ".heading", "-text", "Where are the rest of my memories?", "-style", "Section.TLabel"});
  tcl.call({"pack", body + ".heading", "-anchor", "w", "-pady", tk::List{0, 14}});
  tcl.call({"ttk::label", body + ".text", "-text", library_help_text(), "-style", "Card.TLabel", "-wraplength", 480,
            "-justify", "left"});
  tcl.call({"pack", body + ".text", "-anchor", "w"});
  const std::string row = body + ".buttons";
  tcl.call({"ttk::frame", row, "-style", "Card.TFrame"});
  tcl.call({"pack", row, "-fill", "x", "-pady", tk::List{20, 0}});
  // Shared by Got it, Escape and the title bar. The path is captured by value because the command
  // runs after this function has returned.
  const std::string close = command("library_help_close", [this, dialog] {
    if (interp_->call({"winfo", "exists", dialog}).to_bool()) interp_->call({"destroy", dialog});
  });
  // A core::OsError from the opener becomes a message here and the help stays open; other
  // exceptions leave the command.
  const std::string guide = command("library_help_guide", [this] {
    try {
      options_.opener->open(kImportGuideUrl);
    } catch (const core::OsError& e) {
      dialogs_->show_message({tk::MessageKind::error, "Couldn\xe2\x80\x99t open this location", e.message(), ""});
    }
  });
  tcl.call({"ttk::button", row + ".guide", "-text", "Apple\xe2\x80\x99s import guide \xe2\x86\x97", "-command",
            tcl.script(guide)});
  tcl.call({"pack", row + ".guide", "-side", "left"});
  tcl.call({"ttk::button", row + ".ok", "-text", "Got it", "-style", "Accent.TButton", "-command", tcl.script(close)});
  tcl.call({"pack", row + ".ok", "-side", "right"});
  tcl.bind(dialog, "<Escape>", close);
  // Replaces Tk's default handling of the title bar's close button, so all ways out run the same
  // command.
  tcl.call({"wm", "protocol", dialog, "WM_DELETE_WINDOW", tcl.script(close)});
  // Until the dialog is destroyed, the application's other windows get no pointer input;
  // destroying it releases the grab.
  tcl.call({"grab", "set", dialog});
  tcl.call({"focus", row + ".ok"});  // the keyboard goes where the grab is, so Escape reaches the dialog
}

}  // namespace gui
