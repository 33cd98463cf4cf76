// A Dialogs that tests answer: it records every box and folder request and gives the answers queued
// for it. With no answer queued a question gets No and the folder chooser is cancelled. `while_open`
// runs inside each box, where the real dialogs run a nested event loop (e.g. to close the window).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "window/tk/dialogs.h"

namespace test_support {

class ScriptedDialogs : public tk::Dialogs {
 public:
  enum class Kind { message, question, folder };
  struct Call {
    Kind kind;
    tk::MessageRequest box;     // for message and question
    tk::FolderRequest folder;   // for folder
  };

  std::vector<Call> calls;
  std::deque<bool> answers;                                // for ask_yes_no
  std::deque<std::optional<std::string>> folder_answers;   // for choose_folder
  std::function<void()> while_open;

  void show_message(const tk::MessageRequest& box) override {
    calls.push_back({Kind::message, box, {}});
    open();
  }
  bool ask_yes_no(const tk::MessageRequest& box) override {
    calls.push_back({Kind::question, box, {}});
    open();
    if (answers.empty()) return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::optional<std::string> choose_folder(const tk::FolderRequest& request) override {
    calls.push_back({Kind::folder, {}, request});
    open();
    if (folder_answers.empty()) return std::nullopt;
    std::optional<std::string> answer = folder_answers.front();
    folder_answers.pop_front();
    return answer;
  }

 private:
  void open() {
    if (while_open) while_open();
  }
};

// The window's dialogs part that hands it `dialogs` (the test keeps its own pointer to read them).
inline std::function<std::shared_ptr<tk::Dialogs>(tk::Interp&)> given_dialogs(std::shared_ptr<tk::Dialogs> dialogs) {
  return [dialogs = std::move(dialogs)](tk::Interp&) { return dialogs; };
}

}  // namespace test_support
