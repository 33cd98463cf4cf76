// The window's look on Linux as a person sees it: every screen photographed on a display of its own
// (test-artifacts/look-*.png, for people to look at), the Latest saved name, the Activity text, the
// lists' and the entry's colours and fonts, and Connection help's box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/window_parts.h"
#include "core/errors.h"
#include "window/app_window.h"
#include "window/scan_job.h"
#include "window/help_texts.h"
#include "window/services/ambersheen.h"
#include "window/services/paint.h"
#include "window_support.h"
#include "window_probe.h"

namespace {

using gui::AppWindow;
namespace event = gui::event;

constexpr const char* kMessageBox = ".__tk__messagebox";
constexpr const char* kFolderChooser = ".__tk_choosedir";

// A window with Tk's own dialogs at the window's minimum size.
struct LookWindow : test_support::WindowProbe {
  LookWindow() {
    AppWindow::Options options = startup::window_parts();
    options.resource_dir = VARNELO_BUILD_DIR;
    // A scan counts what it found so far, then runs until it is stopped (the window's look while busy)
    // or fails when the test says so (its look after a failed scan).
    options.scan = [fail = scan_fails](const gui::ScanLog&, const gui::ScanStats& stats, const gui::ScanFilter&,
                                       const core::EventPtr& stop) {
      stats({906, 900, 6}, 5'000'000'000);
      while (!stop->wait_for(0.01)) {
        if (fail->is_set()) throw core::ScanError("No iPhone was found. Connect it with a USB cable and unlock it.");
      }
      return core::ScanResult{};
    };
    window = std::make_unique<AppWindow>(options);
    probe(*window);
    tcl().call({"wm", "geometry", ".", "1000x780"});
    test_support::pump_until(tcl(), [&] { return tcl().call({"winfo", "width", "."}).to_int() == 1000; });
  }
  core::EventPtr scan_fails = core::make_event();
  std::string call(std::initializer_list<tk::Word> words) { return tcl().call(words).str(); }
  // The scroll bar beside a list (its sibling in the list's frame).
  std::string scrollbar_of(const std::string& tree) {
    return call({"winfo", "parent", tree}) + ".scroll";
  }
  void save(const std::string& path, const std::string& name) {
    test_support::grab_window(tcl(), path).save_png(test_support::artifact_path("look-" + name + ".png"));
  }
  // Once the dialog `path` is up, runs `inside` within the dialog's own event loop and then closes the
  // dialog with its button `close` (also when `inside` fails, so the dialog never stays open).
  void when_shown(const std::string& path, const std::string& close, std::function<void()> inside) {
    tcl().after(20, [this, path, close, inside] {
      if (!tcl().call({"winfo", "exists", path}).to_bool() || !tcl().call({"winfo", "viewable", path}).to_bool()) {
        when_shown(path, close, inside);
        return;
      }
      try {
        inside();
      } catch (...) {
        tcl().call({path + "." + close, "invoke"});
        throw;
      }
      tcl().call({path + "." + close, "invoke"});
    });
  }

  std::unique_ptr<AppWindow> window;
};

class Look : public ::testing::Test, public LookWindow {
 protected:
  static void SetUpTestSuite() { test_support::use_test_display(); }

  // Whether the pixel at (x, y) of `widget` shows `want`; other tests' windows may cover ours for a
  // moment, so it raises the window and looks again until the deadline.
  ::testing::AssertionResult shows(const std::string& widget, int x, int y, std::string_view want) {
    const ambersheen::Rgba w = ambersheen::parse_color(want);
    test_support::Screenshot::Rgb got{};
    const bool seen = test_support::pump_until(tcl(), [&] {
      call({"raise", "."});
      got = test_support::grab_window(tcl(), widget).at(x, y);
      return std::abs(got.r - w.r) <= 2 && std::abs(got.g - w.g) <= 2 && std::abs(got.b - w.b) <= 2;
    });
    if (seen) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << widget << " at " << x << "," << y << " shows " << got.r << "," << got.g
                                         << "," << got.b << " instead of " << want;
  }
  std::string family_of(const std::string& widget) {
    return call({"font", "actual", tcl().call({widget, "cget", "-font"}), "-family"});
  }
};

// A saved file's name under the latest-saved picture fills the label's two lines at most: a longer
// one keeps its start and its end around "…", so no line shows cut. A name keeps the phone's
// characters, so one that would reverse or break what is shown shows them as marks instead.
TEST_F(Look, ALongLatestSavedNameShowsWholeLines) {
  const std::string& label = w().thumbnail_name;
  const int wrap = static_cast<int>(tcl().call({label, "cget", "-wraplength"}).to_int());
  const long long height = tcl().call({label, "cget", "-height"}).to_int();
  const tk::Obj font = tcl().call({label, "cget", "-font"});
  const std::string long_name =
      "A very long file name of a holiday picture taken at the seaside in the summer of 2023 with the "
      "whole family IMG_20230812_141516.HEIC";
  ASSERT_GT(tk::text_lines(tcl(), font, long_name, wrap), height);
  const struct {
    std::string name;
    bool elided;
    std::string shown_as;  // when not elided; empty: the name itself
  } cases[] = {
      {"IMG_0001.HEIC", false, ""},
      {"IMG_\xe2\x80\xae" "CIEH.1000\xc2\x85.HEIC", false, "IMG_\xef\xbf\xbd" "CIEH.1000\xef\xbf\xbd.HEIC"},
      {"A holiday picture at the seaside IMG_20230812.HEIC", false, ""},
      {long_name, true, ""},
      {"IMG_20230812_141516_0001_0002_0003_0004_0005_0006_0007_0008_0009.HEIC", true, ""},
      {"\xe6\x97\xa5\xe6\x9c\xac [exec touch x] {$HOME} " + long_name, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->post(event::Thumbnail{"/home/a/Pictures/" + c.name, nullptr});
    window->pump_events();
    const std::string shown = text(label);
    EXPECT_LE(tk::text_lines(tcl(), font, shown, wrap), height);
    if (!c.elided) {
      EXPECT_EQ(shown, c.shown_as.empty() ? c.name : c.shown_as);
      continue;
    }
    const size_t ellipsis = shown.find("\xe2\x80\xa6");
    ASSERT_NE(ellipsis, std::string::npos) << shown;
    const std::string head = shown.substr(0, ellipsis);
    const std::string tail = shown.substr(ellipsis + 3);
    EXPECT_EQ(c.name.substr(0, head.size()), head);
    EXPECT_EQ(c.name.substr(c.name.size() - tail.size()), tail);
    EXPECT_GE(tail.size(), 8u) << "the end of the name, with its extension, stays";
    // Not shortened more than needed: it fills both lines.
    EXPECT_EQ(tk::text_lines(tcl(), font, shown, wrap), height);
  }
}

// The Activity text has no frame of its own on the card and shows its selection in the palette's
// colours; the destination entry and the combo boxes with their lists use the window's typeface.
TEST_F(Look, ActivityListsAndEntriesTakeThePaletteAndTheWindowsFonts) {
  call({w().tabs, "select", w().activity_tab});
  for (int i = 0; i < 5; ++i) window->append_log("Activity line " + std::to_string(i));
  while (window->channel()->queued() > 0) window->pump_events();
  window->pump_events();
  // The selection stays this window's own: with the text exporting it, another test's window on the
  // shared display that takes the X selection would clear it while this one is being looked at.
  call({w().log, "configure", "-exportselection", 0});
  call({w().log, "tag", "add", "sel", "2.0", "3.0"});
  ASSERT_TRUE(test_support::pump_until(tcl(), [&] { return tcl().call({"winfo", "viewable", w().log}).to_bool(); }));
  const int width = static_cast<int>(tcl().call({"winfo", "width", w().log}).to_int());
  const std::vector<tk::Obj> line = tcl().call({w().log, "dlineinfo", "2.0"}).to_list();
  ASSERT_EQ(line.size(), 5u);
  const int selected_y = static_cast<int>(line[1].to_int() + line[3].to_int() / 2);
  EXPECT_TRUE(shows(w().log, 0, 0, ambersheen::CARD));
  EXPECT_TRUE(shows(w().log, width - 1, selected_y, ambersheen::CARD));
  EXPECT_TRUE(shows(w().log, width - 8, selected_y, ambersheen::SELECTION));

  const std::string ui = std::string(ambersheen::ui_font_family());
  EXPECT_EQ(family_of(w().dest_entry), ui);
  const auto& inputs = window->inputs();
  const std::string year = inputs[3].first;
  EXPECT_EQ(family_of(year), ui);
  call({w().tabs, "select", w().options_tab});
  call({"ttk::combobox::Post", year});
  const std::string list = year + ".popdown.f.l";
  ASSERT_TRUE(test_support::pump_until(tcl(), [&] { return tcl().call({"winfo", "viewable", list}).to_bool(); }));
  EXPECT_EQ(family_of(list), ui);
  EXPECT_EQ(cget(list, "-background"), ambersheen::CARD);
  EXPECT_EQ(cget(list, "-selectbackground"), ambersheen::SELECTION);
  EXPECT_EQ(cget(list, "-selectforeground"), ambersheen::SELECTED_TEXT);
  call({"ttk::combobox::Unpost", year});
}

TEST(WindowLook, Screenshots) {
  test_support::PrivateDisplay display;
  LookWindow look;
  tk::Interp& tcl = look.tcl();
  const auto& w = look.w();

  // The idle window with its empty Library list, then with the pointer on that list's scroll bar.
  look.save(".", "main-idle");
  const std::string library_bar = look.scrollbar_of(w.files_tv);
  tcl.call({"event", "generate", library_bar, "<Motion>", "-warp", 1, "-x", 6, "-y", 60});
  look.save(".", "library-empty-hover");

  // Needs attention, empty, then with more failed files than it shows: the hint stays under the list.
  tcl.call({w.tabs, "select", w.issues_tab});
  look.save(".", "needs-attention-empty");
  for (int i = 0; i < 40; ++i)
    look.window->post(event::Failed{"/DCIM/100APPLE/IMG_" + std::to_string(1000 + i) + ".JPG", "Device connection ended"});
  while (look.window->channel()->queued() > 0) look.window->pump_events();
  look.save(".", "needs-attention-rows");

  // Activity with lines and a selection.
  tcl.call({w.tabs, "select", w.activity_tab});
  for (int i = 0; i < 30; ++i) look.window->append_log("Activity line " + std::to_string(i) + " of the session.");
  while (look.window->channel()->queued() > 0) look.window->pump_events();
  look.window->pump_events();
  tcl.call({w.log, "tag", "add", "sel", "end-4l", "end-2l"});
  look.save(".", "activity");

  // The Library after a video named ".mov" was saved: the video glyph and the name.
  tcl.call({w.tabs, "select", w.files_tab});
  look.window->post(event::Thumbnail{"/home/a/Pictures/Varnelo/100APPLE/.mov", nullptr});
  look.window->pump_events();
  look.save(".", "library-latest-mov");

  // The Library with a list long enough to scroll, and a long latest-saved name.
  tcl.call({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", 500, "-y", 60});
  tcl.call({w.tabs, "select", w.files_tab});
  for (int i = 0; i < 60; ++i)
    tcl.call({w.files_tv, "insert", "", "end", "-values",
              tk::List{"IMG_" + std::to_string(1000 + i) + ".HEIC", "100APPLE", "2.4 MB"}});
  look.window->post(event::Thumbnail{
      "/home/a/Pictures/Varnelo/A very long file name of a holiday picture taken at the seaside in the "
      "summer of 2023 with the whole family IMG_20230812_141516.HEIC",
      nullptr});
  look.window->pump_events();
  look.save(".", "library-long-list-long-name");
  // The pointer on that list's scroll bar thumb.
  int thumb_y = 0;
  for (int y = 0; y < 200 && thumb_y == 0; ++y)
    if (tcl.call({library_bar, "identify", 6, y}).str() == "thumb") thumb_y = y;
  tcl.call({"event", "generate", library_bar, "<Motion>", "-warp", 1, "-x", 6, "-y", thumb_y});
  look.save(".", "library-thumb-hover");
  // The destination entry with the keyboard focus.
  tcl.call({"focus", "-force", w.dest_entry});
  tcl.call({w.dest_entry, "selection", "range", 0, 5});
  look.save(".", "destination-focus");

  // The Options tab, idle and with its inputs disabled as during a transfer.
  tcl.call({w.tabs, "select", w.options_tab});
  look.save(".", "options");
  const std::string include = look.window->inputs()[2].first;
  tcl.call({"event", "generate", include, "<Motion>", "-warp", 1, "-x",
            tcl.call({"winfo", "width", include}).to_int() - 6, "-y", 8});
  look.save(".", "options-combo-hover");
  const auto inputs = look.window->inputs();
  const std::string year = inputs[3].first;
  tcl.call({"ttk::combobox::Post", year});
  test_support::pump_until(tcl, [&] { return tcl.call({"winfo", "viewable", year + ".popdown"}).to_bool(); });
  look.save(year + ".popdown", "combo-list");
  tcl.call({"ttk::combobox::Unpost", year});
  look.window->on_scan();
  look.save(".", "options-disabled");
  look.window->on_stop();
  test_support::pump_until(tcl, [&] { return look.window->state() == gui::WindowState::idle; });

  // A scan that failed after it had counted 906 files: the cards show no figures.
  look.scan_fails->set();
  look.window->on_scan();
  test_support::pump_until(tcl, [&] { return look.window->state() == gui::WindowState::idle; });
  look.save(".", "scan-failed");

  // Connection help's box: its title as the heading, its text unchanged under it.
  std::string heading, body;
  look.when_shown(kMessageBox, "ok", [&] {
    const std::string box(kMessageBox);
    look.save(box, "connection-help");
    heading = look.text(box + ".msg");
    body = look.text(box + ".dtl");
  });
  tcl.call({".side.support.help", "invoke"});
  EXPECT_EQ(heading, "Connect your iPhone or iPad");
  EXPECT_EQ(body, gui::connection_help_text());

  // The folder chooser.
  look.when_shown(kFolderChooser, "contents.f2.cancel", [&] { look.save(kFolderChooser, "folder-chooser"); });
  tcl.call({w.browse_btn, "invoke"});
}

}  // namespace
