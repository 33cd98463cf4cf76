// The Tcl/Tk bridge on a real Tk: words stay words, callbacks never unwind through Tcl, timers and
// variables behave, and nothing piles up in the interpreter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "error_text.h"
#include "scratch.h"
#include "window/tk/tk.h"
#include "window_support.h"

namespace {

using test_support::pump_until;

// Each test gets its own fixture object and so its own interpreter, which is why tests may reuse
// widget paths such as .l, .f or .tree and the same variable and command names without clashing.
class TkBridge : public ::testing::Test {
 protected:
  // Runs once before the first fixture object exists, so the display is chosen before the interp
  // member is constructed.
  static void SetUpTestSuite() { test_support::use_test_display(); }

  // Reads the command's result as a Tcl list and counts its elements. The tests use it on "after
  // info" and "info commands" to see what is left in Tcl itself, apart from the bridge's own
  // bookkeeping.
  size_t count_of(std::initializer_list<tk::Word> words) { return interp.call(words).to_list().size(); }
  // Rethrows inside error_of to get the text. A thrown value that is no std::exception, such as
  // the int 42 below, passes through error_of and ends in the catch here, so it still yields a
  // string to compare.
  static std::string message_of(std::exception_ptr error) {
    try {
      return test_support::error_of([&] { std::rethrow_exception(error); });
    } catch (...) {
      return "<not a std::exception>";
    }
  }

  tk::Interp interp;
};

// Names a phone or a folder may hold: Tcl would run or expand every one of them if it were pasted into
// a script. Each must show exactly as written and run nothing.
std::vector<std::string> hostile_names(const std::string& dir) {
  return {
      "[exec touch " + dir + "/x].jpg",
      "{a [b]} $HOME.jpg",
      "\"; exec touch " + dir + "/y; \"",
      "} [exec touch " + dir + "/z] {",
      "$::env(HOME) \\n \\",
      "%W %x {",
      "\xe2\x80\x99 IMG_0001 \xe2\x80\xa6 .HEIC",
  };
}

TEST_F(TkBridge, HostileNamesStayTextInLabelsRowsVariablesAndCallbacks) {
  // The touch commands in the hostile names point into this directory, so any file found in it at
  // the end proves that a name was executed.
  test_support::ScratchDir dir;
  interp.call({"ttk::treeview", ".tree", "-columns", tk::List{"name"}});
  std::vector<std::string> received;
  std::string echo = interp.add_command("echo", [&](const tk::Args& args) { received.push_back(args.str(0)); });

  int row = 0;
  for (const std::string& name : hostile_names(dir.path())) {
    SCOPED_TRACE(name);
    // The row number gives each name its own label, since Tk refuses a second widget at a path
    // already in use.
    std::string label = ".l" + std::to_string(row);
    interp.call({"ttk::label", label, "-text", name});
    EXPECT_EQ(interp.call({label, "cget", "-text"}).str(), name);

    // -values takes a Tcl list, so the name goes in as a list of one element. As a bare word it
    // would be split at its spaces, or rejected for an unbalanced brace.
    std::string item = interp.call({".tree", "insert", "", "end", "-text", name, "-values", tk::List{name}}).str();
    EXPECT_EQ(interp.call({".tree", "item", item, "-text"}).str(), name);
    EXPECT_EQ(interp.call({".tree", "set", item, "name"}).str(), name);

    interp.set_var("device_name", name);
    EXPECT_EQ(interp.get_string("device_name"), name);

    interp.call({echo, name});
    // Stops the test here if the callback never ran, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), name);
    ++row;
  }
  // Lets queued events and redraws run first, so that a command started late would also have left
  // its file before the check.
  interp.drain_events();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a name ran as a command";
}

TEST_F(TkBridge, ATagWithSpacesStaysOneTagWhenPassedAsAList) {
  interp.call({"ttk::treeview", ".tree"});
  // Given as a plain word, the text would be read as a list of three tags: not, yet and saved.
  std::string item = interp.call({".tree", "insert", "", "end", "-text", "a", "-tags", tk::List{"not yet saved"}}).str();
  EXPECT_EQ(interp.call({".tree", "item", item, "-tags"}).to_strings(), std::vector<std::string>{"not yet saved"});
  EXPECT_TRUE(interp.call({".tree", "tag", "has", "not yet saved", item}).to_bool());
}

TEST_F(TkBridge, TclErrorsThrowWithTclsMessage) {
  using test_support::error_of;
  EXPECT_EQ(error_of<tk::Error>([&] { interp.call({"no_such_command", "x"}); }),
            "invalid command name \"no_such_command\"");
  // The message shows that a short variable name is looked up inside the ::varnelo namespace.
  EXPECT_EQ(error_of<tk::Error>([&] { interp.get_int("never_set"); }),
            "can't read \"::varnelo::never_set\": no such variable");
  // The interpreter stays usable after an error.
  EXPECT_EQ(interp.call({"string", "length", "abc"}).to_int(), 3);
}

TEST_F(TkBridge, AnExceptionInACallbackReachesTheSinkAndTheLoopGoesOn) {
  std::vector<std::string> sunk;
  interp.set_error_sink([&](std::exception_ptr e) { sunk.push_back(message_of(e)); });
  std::string fails = interp.add_command("fails", [](const tk::Args&) { throw std::runtime_error("disk full"); });
  std::string odd = interp.add_command("odd", [](const tk::Args&) { throw 42; });

  // Through a button's -command, a binding and a timer: each reports and returns normally to Tcl.
  interp.call({"ttk::button", ".b", "-command", interp.script(fails)});
  // invoke runs the callback synchronously, so a C++ exception that was not caught in the bridge
  // would surface from this very call.
  EXPECT_NO_THROW(interp.call({".b", "invoke"}));
  interp.call({"frame", ".f", "-width", 20, "-height", 20});
  interp.call({"pack", ".b", ".f"});
  interp.bind(".f", "<<Poke>>", odd);
  // pack only schedules the layout. The loop has to run before the frame is on screen, and the
  // event is generated after that.
  ASSERT_TRUE(pump_until(interp, [&] { return interp.call({"winfo", "viewable", ".f"}).to_bool(); }));
  // Without -when the event is handled at once, so "odd" has reported before the timers below are
  // even set. That fixes the order expected in sunk.
  interp.call({"event", "generate", ".f", "<<Poke>>"});
  bool later = false;
  interp.after(0, [] { throw std::logic_error("timer broke"); });
  // Due after the throwing timer, so its firing shows that the loop survived the exception.
  interp.after(1, [&] { later = true; });
  ASSERT_TRUE(pump_until(interp, [&] { return later; }));

  EXPECT_EQ(sunk, (std::vector<std::string>{"disk full", "<not a std::exception>", "timer broke"}));
}

TEST_F(TkBridge, BindingsReceiveTheirPercentCodesAndACommandMayRemoveItself) {
  std::vector<std::string> seen;
  // The arguments arrive in the order of the codes given to bind: 0 is %W, 1 is %x and 2 is %y.
  std::string clicked = interp.add_command("clicked", [&](const tk::Args& args) {
    seen.push_back(args.str(0) + " " + args.str(1) + "," + args.str(2));
  });
  interp.call({"frame", ".f", "-width", 50, "-height", 50});
  interp.call({"pack", ".f"});
  interp.bind(".f", "<<Pick>>", clicked, {"%W", "%x", "%y"});
  ASSERT_TRUE(pump_until(interp, [&] { return interp.call({"winfo", "viewable", ".f"}).to_bool(); }));
  interp.call({"event", "generate", ".f", "<<Pick>>", "-x", 7, "-y", 9});
  EXPECT_EQ(seen, std::vector<std::string>{".f 7,9"});

  // The trampoline keeps the callable alive while it runs, even when it deletes its own command.
  std::string self_name;
  int runs = 0;
  // The lambda captures self_name by reference, because the name is only known once add_command
  // has returned. It is filled in by the time the command is first called.
  self_name = interp.add_command("once", [&](const tk::Args&) {
    interp.remove_command(self_name);
    std::string still_here = "captured state " + std::to_string(++runs);
    seen.push_back(still_here);
  });
  interp.call({self_name});
  EXPECT_EQ(seen.back(), "captured state 1");
  // The first call removed the command, so Tcl no longer knows the name.
  EXPECT_THROW(interp.call({self_name}), tk::Error);
}

TEST_F(TkBridge, ScriptsHoldOnlyARegisteredNameAndPercentCodes) {
  std::string ok = interp.add_command("ok", [](const tk::Args&) {});
  EXPECT_EQ(interp.script(ok, {"%W", "%x"}).obj().str(), "::varnelo::ok %W %x");
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // The first two names were not registered through add_command, even though Tcl knows exec. The
  // next three are not a percent sign followed by one character, and the last two are not plain
  // command names.
  const Case cases[] = {
      {"unregistered name", [&] { interp.script("::varnelo::nope"); }},
      {"a Tcl built-in", [&] { interp.script("exec"); }},
      {"text among the codes", [&] { interp.script(ok, {"[exec x]"}); }},
      {"a long code", [&] { interp.script(ok, {"%Wx"}); }},
      {"a code without %", [&] { interp.script(ok, {"Wx"}); }},
      {"a name with spaces", [&] { interp.add_command("a b", [](const tk::Args&) {}); }},
      {"a name with brackets", [&] { interp.add_command("a[b]", [](const tk::Args&) {}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(c.make(), std::invalid_argument);
  }
}

TEST_F(TkBridge, QueryCommandsReturnTheirWord) {
  std::string twice = interp.add_query_command("twice", [](const tk::Args& args) -> tk::Word {
    return tk::Word(args.to_int(0) * 2);
  });
  EXPECT_EQ(interp.call({twice, 21}).to_int(), 42);
}

TEST_F(TkBridge, TimersFireInOrderAndCancelledOnesNever) {
  std::vector<std::string> fired;
  // The delays are set out of order, 30 then 10 then 0, so firing in order of creation would fail
  // the test.
  interp.after(30, [&] { fired.push_back("30ms"); });
  tk::TimerId cancelled = interp.after(10, [&] { fired.push_back("cancelled"); });
  interp.after(0, [&] { fired.push_back("0ms"); });
  interp.after_idle([&] { fired.push_back("idle"); });
  interp.cancel(cancelled);
  interp.cancel(cancelled);  // twice: nothing happens
  // Four were set and one cancelled. The idle handler counts as pending, and the second cancel
  // must not lower the count again.
  EXPECT_EQ(interp.pending_timers(), 3u);
  ASSERT_TRUE(pump_until(interp, [&] { return fired.size() == 3; }));
  // Timers run in the order they fall due; where the idle handler lands depends on how busy the
  // machine is, so only its presence counts.
  std::vector<std::string> timed;
  std::copy_if(fired.begin(), fired.end(), std::back_inserter(timed), [](const std::string& f) { return f != "idle"; });
  EXPECT_EQ(timed, (std::vector<std::string>{"0ms", "30ms"}));
  EXPECT_EQ(std::count(fired.begin(), fired.end(), "idle"), 1);
  EXPECT_EQ(interp.pending_timers(), 0u);
  // Asks Tcl directly, so a handler that the bridge had forgotten but Tcl still held would show
  // up.
  EXPECT_EQ(count_of({"after", "info"}), 0u);
}

TEST_F(TkBridge, CancelAllClearsEveryAfterAlsoThoseSetByScripts) {
  bool fired = false;
  interp.after(20, [&] { fired = true; });
  interp.after_idle([&] { fired = true; });
  std::string noop = interp.add_command("noop", [&](const tk::Args&) { fired = true; });
  // Set by Tcl's own after command rather than interp.after, which makes it the third entry in
  // "after info".
  interp.call({"after", 20, interp.script(noop)});
  ASSERT_EQ(count_of({"after", "info"}), 3u);

  interp.cancel_all();
  EXPECT_EQ(count_of({"after", "info"}), 0u);
  EXPECT_EQ(interp.pending_timers(), 0u);
  // A later timer still works, and none of the cancelled ones ran meanwhile.
  bool later = false;
  // 40 ms is longer than the 20 ms of the cancelled timers, so a survivor would have fired before
  // this one.
  interp.after(40, [&] { later = true; });
  ASSERT_TRUE(pump_until(interp, [&] { return later; }));
  EXPECT_FALSE(fired);
}

TEST_F(TkBridge, ManyOneShotTimersLeaveNoCommandsBehind) {
  size_t commands_before = count_of({"info", "commands", "::varnelo::*"});
  // Without a pattern, "info commands" lists what is visible from the global namespace, which
  // leaves out ::varnelo. Both counts are needed to catch leftovers in either place.
  size_t all_before = count_of({"info", "commands"});
  int fired = 0;
  for (int i = 0; i < 500; ++i) interp.after(i % 3, [&] { ++fired; });
  // A cancelled timer that still ran would add 1000, so it could not pass for one of the 500
  // ordinary ones.
  for (int i = 0; i < 100; ++i) interp.cancel(interp.after(5, [&] { fired += 1000; }));
  ASSERT_TRUE(pump_until(interp, [&] { return fired == 500 && interp.pending_timers() == 0; }));
  EXPECT_EQ(count_of({"info", "commands", "::varnelo::*"}), commands_before);
  EXPECT_EQ(count_of({"info", "commands"}), all_before);
}

TEST_F(TkBridge, VariablesKeepTheirTypesAndDriveWidgets) {
  interp.set_var("count", 12345);
  interp.set_var("ratio", 0.25);
  interp.set_var("name", "Ada's iPhone");
  interp.set_var("flag", 1);
  EXPECT_EQ(interp.get_int("count"), 12345);
  EXPECT_DOUBLE_EQ(interp.get_double("ratio"), 0.25);
  EXPECT_EQ(interp.get_string("name"), "Ada's iPhone");
  EXPECT_TRUE(interp.get_bool("flag"));
  // The qualified name reaches the same variable as the short one, and a number reads back as its
  // text.
  EXPECT_EQ(interp.get_string("::varnelo::count"), "12345");
  EXPECT_FALSE(interp.var_exists("other"));
  EXPECT_THROW(interp.get_int("name"), tk::Error);

  // A widget bound to the variable shows it, and the person's click reaches it.
  interp.call({"ttk::label", ".l", "-textvariable", tk::Interp::var_name("name")});
  interp.set_var("name", "Ben");
  EXPECT_EQ(interp.call({".l", "cget", "-text"}).str(), "Ben");
  interp.set_var("convert", 0);
  interp.call({"ttk::checkbutton", ".c", "-variable", tk::Interp::var_name("convert")});
  // Each invoke toggles between the default off and on values, so the variable goes from 0 to 1
  // and back to 0.
  interp.call({".c", "invoke"});
  EXPECT_TRUE(interp.get_bool("convert"));
  interp.call({".c", "invoke"});
  EXPECT_FALSE(interp.get_bool("convert"));
}

TEST_F(TkBridge, CallsFromAnotherThreadAreRefused) {
  // Set beforehand so that the reads below have a variable to find and can fail only because of
  // the thread.
  interp.set_var("x", 1);
  // Words are Tcl objects and belong to the window thread too, so the calls here make none.
  const std::function<void()> calls[] = {
      [&] { interp.get_string("x"); },
      [&] { interp.var_exists("x"); },
      [&] { interp.add_command("late", [](const tk::Args&) {}); },
      [&] { interp.after(1, [] {}); },
      [&] { interp.cancel_all(); },
      [&] { interp.drain_events(); },
      [&] { interp.main_loop(); },
      [&] { tk::Photo photo(interp); },
  };
  int refused = 0;
  // Only WrongThread is caught. A call that is accepted leaves the count short, and any other
  // exception would end the process.
  std::thread other([&] {
    for (const auto& call : calls) {
      try {
        call();
      } catch (const tk::WrongThread&) {
        ++refused;
      }
    }
  });
  // refused is a plain int, so it may be read only after the join.
  other.join();
  EXPECT_EQ(refused, static_cast<int>(std::size(calls)));
  // A refused call must also leave nothing behind: no timer from after and no command named late.
  EXPECT_EQ(interp.pending_timers(), 0u);
  EXPECT_EQ(count_of({"info", "commands", "::varnelo::late"}), 0u);
}

// text_lines counts the lines a label shows its text in: a label as tall as its text grows by one
// line's height for each line more.
TEST_F(TkBridge, TextLinesAreTheLinesALabelShows) {
  const tk::Word font = tk::List{"Helvetica", 9};
  const long long line = interp.call({"font", "metrics", font, "-linespace"}).to_int();
  interp.call({"label", ".one", "-text", "x", "-font", font, "-wraplength", 120});
  // The requested height of a one-line label includes its border and padding. Each further line
  // adds only the font's line spacing, so a label of two lines should ask for one + line.
  const long long one = interp.call({"winfo", "reqheight", ".one"}).to_int();
  const std::string long_name = "A long file name of a holiday picture at the seaside IMG_20230812_141516.HEIC";
  const struct {
    std::string text;
    // In pixels; 0 turns wrapping off, so only newlines break the text.
    int wrap;
  } cases[] = {
      {"", 120},
      {"IMG_0001.HEIC", 120},
      {"IMG_0001.HEIC\nIMG_0002.HEIC", 0},
      {long_name, 120},
      {long_name, 60},
      {"IMG_20230812_141516_without_any_space_to_break_at.HEIC", 80},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d [exec x] {$y}.jpg", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.wrap));
    interp.call({"label", ".probe", "-text", c.text, "-font", font, "-wraplength", c.wrap});
    const int lines = tk::text_lines(interp, font, c.text, c.wrap);
    // Even an empty text takes up one line.
    EXPECT_GE(lines, 1);
    EXPECT_EQ(interp.call({"winfo", "reqheight", ".probe"}).to_int(), one + (lines - 1) * line);
    // Frees the path .probe for the next case.
    interp.call({"destroy", ".probe"});
  }
  EXPECT_GT(tk::text_lines(interp, font, long_name, 60), tk::text_lines(interp, font, long_name, 120));
  EXPECT_THROW(tk::text_lines(interp, tk::List{"Helvetica", "not-a-size"}, "x", 0), tk::Error);
}

// Each round destroys its interpreter before the next one is made, so state left over from an
// earlier one would disturb the later rounds. The fixture holds one interpreter per test, hence
// the plain TEST.
TEST(TkInterpreters, ThreeOneAfterAnotherInOneProcess) {
  test_support::use_test_display();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    tk::Interp interp;
    interp.set_var("round", round);
    // The same path and variable name return in each round, so the label must show this round's
    // number and not an earlier one.
    interp.call({"ttk::label", ".l", "-textvariable", tk::Interp::var_name("round")});
    interp.call({"pack", ".l"});
    bool fired = false;
    interp.after(1, [&] { fired = true; });
    ASSERT_TRUE(pump_until(interp, [&] { return fired; }));
    ASSERT_TRUE(pump_until(interp, [&] { return interp.call({"winfo", "viewable", ".l"}).to_bool(); }));
    EXPECT_EQ(interp.call({".l", "cget", "-text"}).str(), std::to_string(round));
  }
}

}  // namespace
