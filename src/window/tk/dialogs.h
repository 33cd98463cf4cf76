// Modal boxes and the folder chooser, behind an interface so tests can answer them.
//
// The Tk implementation runs Tk's own dialogs, which on X11 run a nested event loop: timers and
// callbacks go on while a box is open, and the window may even be closed under it, so a caller
// re-checks its state after every box. Window thread only.
#pragma once

#include <optional>
#include <string>

#include "window/tk/tk.h"

namespace tk {

enum class MessageKind { info, warning, error };

struct MessageRequest {
  MessageKind kind = MessageKind::info;
  std::string title;
  std::string message;
  std::string detail;  // empty: none
};

struct FolderRequest {
  std::string title;
  std::string initial_dir;  // empty: Tk's default
  bool must_exist = true;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A box with one OK button.
  virtual void show_message(const MessageRequest& box) = 0;
  // A question box with Yes and No; true for Yes. Its kind gives the icon.
  virtual bool ask_yes_no(const MessageRequest& box) = 0;
  // The chosen folder, or nullopt when the person cancelled.
  virtual std::optional<std::string> choose_folder(const FolderRequest& request) = 0;
};

// Tk's tk_messageBox and tk_chooseDirectory, over `parent` (a window path). A box destroyed with the
// main window while it waits ends as dismissed (no folder, No).
//
// On X11 Tk draws the box itself and shows its -message in TkCaptionFont (large and bold) and its
// -detail in TkDefaultFont. There a box without a detail shows its title as a short bold heading and
// its message as the plain text under it; a box with a detail shows both as given. Elsewhere the
// system's own box shows the texts as given.
class TkDialogs : public Dialogs {
 public:
  explicit TkDialogs(Interp& interp, std::string parent = ".") : interp_(interp), parent_(std::move(parent)) {}
  void show_message(const MessageRequest& box) override;
  bool ask_yes_no(const MessageRequest& box) override;
  std::optional<std::string> choose_folder(const FolderRequest& request) override;

 private:
  Interp& interp_;
  std::string parent_;
};

}  // namespace tk
