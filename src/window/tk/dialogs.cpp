// The real dialogs: tk_messageBox and tk_chooseDirectory, every text passed as its own word.
#include "window/tk/dialogs.h"

#include <tk.h>

namespace tk {

namespace {

const char* icon_of(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return "warning";
    case MessageKind::error:
      return "error";
    case MessageKind::info:
      break;
  }
  return "info";
}

// On X11, where Tk draws the box itself, a box without a detail shows its title as the heading.
std::vector<Word> box_words(Interp& interp, const MessageRequest& box, const char* type, const std::string& parent) {
  std::string message = box.message;
  std::string detail = box.detail;
  if (detail.empty() && interp.call({"tk", "windowingsystem"}).str() == "x11") {
    detail = std::move(message);
    message = box.title;
  }
  std::vector<Word> words{"tk_messageBox", "-type",    type,    "-icon",    icon_of(box.kind),
                          "-title",        box.title, "-message", message, "-parent", parent};
  if (!detail.empty()) {
    words.emplace_back("-detail");
    words.emplace_back(detail);
  }
  return words;
}

// Runs a box. The main window may be destroyed while the box waits (a close request handled in its
// nested loop takes the box with it); Tk's script then fails as it tidies up the box that is gone. Such
// a box ends as dismissed: nullopt.
std::optional<Obj> run_box(Interp& interp, const std::vector<Word>& words) {
  try {
    return interp.call(words);
  } catch (const Error&) {
    if (Tk_MainWindow(interp.raw()) == nullptr) return std::nullopt;
    throw;
  }
}

}  // namespace

void TkDialogs::show_message(const MessageRequest& box) { run_box(interp_, box_words(interp_, box, "ok", parent_)); }

bool TkDialogs::ask_yes_no(const MessageRequest& box) {
  const std::optional<Obj> answer = run_box(interp_, box_words(interp_, box, "yesno", parent_));
  return answer && answer->str() == "yes";
}

std::optional<std::string> TkDialogs::choose_folder(const FolderRequest& request) {
  std::vector<Word> words{"tk_chooseDirectory", "-title",     request.title, "-parent",
                          parent_,              "-mustexist", request.must_exist ? 1 : 0};
  if (!request.initial_dir.empty()) {
    words.emplace_back("-initialdir");
    words.emplace_back(request.initial_dir);
  }
  const std::optional<Obj> answer = run_box(interp_, words);
  if (!answer || answer->str().empty()) return std::nullopt;
  return answer->str();
}

}  // namespace tk
