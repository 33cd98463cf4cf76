// The real Tk message boxes, answered the way a person would: by pressing their buttons while the
// box's nested event loop runs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "scripted_dialogs.h"
#include "window/tk/dialogs.h"
#include "window_support.h"

namespace {

constexpr const char* kBox = ".__tk__messagebox";

class TkDialogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_support::use_test_display(); }

  // Once the box is up, records what it shows and presses `button`. Runs inside the box's own loop.
  void answer_with(const std::string& button) {
    interp.after(20, [this, button] {
      if (!interp.call({"winfo", "exists", kBox}).to_bool()) {
        answer_with(button);  // not up yet: look again
        return;
      }
      const std::string box(kBox);
      try {
        shown_title = interp.call({"wm", "title", box}).str();
        shown_message = interp.call({box + ".msg", "cget", "-text"}).str();
        bool has_detail = interp.call({"winfo", "exists", box + ".dtl"}).to_bool();
        shown_detail = has_detail ? interp.call({box + ".dtl", "cget", "-text"}).str() : "";
        shown_fonts = {interp.call({box + ".msg", "cget", "-font"}).str(),
                       has_detail ? interp.call({box + ".dtl", "cget", "-font"}).str() : ""};
      } catch (...) {
        interp.call({box + "." + button, "invoke"});  // never leave the box open
        throw;
      }
      interp.call({box + "." + button, "invoke"});
    });
  }

  tk::Interp interp;
  std::string shown_title, shown_message, shown_detail;
  std::pair<std::string, std::string> shown_fonts;  // of the message and the detail
};

TEST_F(TkDialogsTest, QuestionsShowTheirTextsLiterallyAndReturnTheButton) {
  tk::TkDialogs dialogs(interp);
  const tk::MessageRequest box{tk::MessageKind::warning, "Stop [exec true]?", "Copy {$HOME} now?",
                               "Name: [exec touch /nonexistent/x].jpg"};
  answer_with("yes");
  EXPECT_TRUE(dialogs.ask_yes_no(box));
  EXPECT_EQ(shown_title, box.title);
  EXPECT_EQ(shown_message, box.message);
  EXPECT_EQ(shown_detail, box.detail);

  answer_with("no");
  EXPECT_FALSE(dialogs.ask_yes_no(box));

  answer_with("ok");
  dialogs.show_message({tk::MessageKind::error, "Error", "Disk full.", "Free some space."});
  EXPECT_EQ(shown_message, "Disk full.");
  EXPECT_EQ(shown_detail, "Free some space.");
  EXPECT_EQ(interp.pending_timers(), 0u);
}

// A close request handled inside a box's nested loop destroys the main window and the box with it. The
// box then ends as if it had been dismissed: nothing of the torn-down box comes out as an error.
TEST(TkDialogsTornDown, ABoxDestroyedWithTheMainWindowEndsAsDismissed) {
  test_support::use_test_display();
  struct Case {
    const char* what;
    std::function<bool(tk::Dialogs&)> ends_dismissed;
  };
  const Case cases[] = {
      {"message",
       [](tk::Dialogs& d) {
         d.show_message({tk::MessageKind::error, "Error", "Disk full.", ""});
         return true;
       }},
      {"question", [](tk::Dialogs& d) { return !d.ask_yes_no({tk::MessageKind::warning, "Stop?", "Stop now?", ""}); }},
      {"folder chooser", [](tk::Dialogs& d) { return !d.choose_folder({"Choose", "", false}).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tk::Interp interp;
    tk::TkDialogs dialogs(interp);
    // Once the box holds the input grab, the main window goes.
    std::function<void()> close_under_box = [&] {
      if (interp.call({"grab", "current"}).str().empty()) {
        interp.after(20, close_under_box);
        return;
      }
      interp.call({"destroy", "."});
    };
    interp.after(20, close_under_box);
    bool dismissed = false;
    EXPECT_NO_THROW(dismissed = c.ends_dismissed(dialogs));
    EXPECT_TRUE(dismissed);
  }
}

// On X11 Tk shows a box's -message large and bold: a box without a detail shows its title there, as a
// short heading, and its message, however long, as the plain text under it.
TEST_F(TkDialogsTest, ABoxWithoutDetailShowsItsTitleAsHeadingAndItsMessageAsPlainText) {
  ASSERT_EQ(interp.call({"tk", "windowingsystem"}).str(), "x11");
  tk::TkDialogs dialogs(interp);
  const std::string message = "1. Connect [exec true].\n\n2. Unlock {$HOME}.\n\nIf a transfer stops, reconnect.";
  for (bool question : {false, true}) {
    SCOPED_TRACE(question);
    answer_with(question ? "yes" : "ok");
    const tk::MessageRequest box{tk::MessageKind::info, "Connect your iPhone or iPad", message, ""};
    if (question)
      EXPECT_TRUE(dialogs.ask_yes_no(box));
    else
      dialogs.show_message(box);
    EXPECT_EQ(shown_title, "Connect your iPhone or iPad");
    EXPECT_EQ(shown_message, "Connect your iPhone or iPad");
    EXPECT_EQ(shown_detail, message);
    EXPECT_EQ(shown_fonts, (std::pair<std::string, std::string>{"TkCaptionFont", "TkDefaultFont"}));
  }
  // A box with only a title shows the heading alone.
  answer_with("ok");
  dialogs.show_message({tk::MessageKind::info, "Diagnostic log", "", ""});
  EXPECT_EQ(shown_message, "Diagnostic log");
  EXPECT_EQ(shown_detail, "");
}

TEST(ScriptedDialogsTest, RecordsRequestsAndGivesQueuedAnswers) {
  test_support::ScriptedDialogs dialogs;
  dialogs.answers = {true};
  dialogs.folder_answers = {std::string("/media/photos")};
  int opened = 0;
  dialogs.while_open = [&] { ++opened; };
  tk::Dialogs& d = dialogs;
  EXPECT_TRUE(d.ask_yes_no({tk::MessageKind::info, "t", "m", ""}));
  EXPECT_FALSE(d.ask_yes_no({tk::MessageKind::info, "t", "m", ""}));
  EXPECT_EQ(d.choose_folder({"Choose", "/home", true}), std::optional<std::string>("/media/photos"));
  EXPECT_EQ(d.choose_folder({"Choose", "/home", true}), std::nullopt);
  ASSERT_EQ(dialogs.calls.size(), 4u);
  EXPECT_EQ(dialogs.calls[2].folder.initial_dir, "/home");
  EXPECT_EQ(opened, 4);
}

}  // namespace
