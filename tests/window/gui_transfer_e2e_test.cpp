// The transfer side of the window end to end: the real engine (device children running
// libimobiledevice) against the simulated phone, started from the window with a scan's files and
// driven through its buttons: a whole run and its reuse, files with hostile names, closing during a run,
// Pause and Resume, a Stop that cuts a file's first request, an unplug with Retry after replugging, an unplug seen by the presence monitor of a
// scanned window (copying or paused), and an unplug during a large run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/text.h"
#include "devsim_fixture.h"
#include "diagnostics/diagnostics.h"
#include "scratch.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window/texts.h"
#include "window/transfer_session.h"
#include "window_support.h"
#include "window_test_options.h"
#include "window_probe.h"

namespace {

using gui::AppWindow;
using gui::WindowState;

// A window made with `options`, copying into `dest` with the phone's folders kept.
std::unique_ptr<AppWindow> window_copying_to(const std::string& dest, AppWindow::Options options) {
  auto window = std::make_unique<AppWindow>(std::move(options));
  window->interp().set_var(AppWindow::kDestVar, dest);
  window->interp().set_var(AppWindow::kFlattenVar, 0);
  return window;
}

// A window as a finished scan of the simulated phone leaves it: `items` listed, the phone's UDID as
// the device, copying into `dest` with the phone's folders kept. Its presence monitor never reports,
// as when the phone is back before the monitor's next look: a run ends on its own failures.
std::unique_ptr<AppWindow> window_ready_to_copy(
    const std::vector<core::MediaEntry>& items, const std::string& dest,
    std::shared_ptr<tk::Dialogs> dialogs = std::make_shared<test_support::ScriptedDialogs>()) {
  AppWindow::Options options = test_support::window_test_options(std::move(dialogs));
  options.presence = test_support::fake_presence(std::make_shared<test_support::FakePresence::Shared>());
  std::unique_ptr<AppWindow> window = window_copying_to(dest, std::move(options));
  core::DeviceInfo phone;
  phone.UDID = devsim_test::kDefaultUdid;
  test_support::given_scan(*window, test_support::scan_result(items, phone));
  return window;
}

// `count` files of `size` bytes each (every file its own bytes) in the phone's folder `dcim`, as a scan
// lists them.
std::vector<core::MediaEntry> phone_files(const std::filesystem::path& dcim, int count, int size) {
  std::vector<core::MediaEntry> items;
  for (int i = 0; i < count; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%dAPPLE/IMG_%04d.JPG", 100 + i / 1000, i);
    std::string bytes(static_cast<size_t>(size), static_cast<char>('a' + i % 26));
    const std::string stamp = std::to_string(i) + ";";
    std::copy(stamp.begin(), stamp.end(), bytes.begin());
    devsim_test::write_file(dcim / name, bytes);
    items.push_back({std::string("/DCIM/") + name, static_cast<int64_t>(bytes.size())});
  }
  return items;
}

// How many of `items` stand in `dest` under their own names (a copy is published whole or not at all).
int saved_count(const std::vector<core::MediaEntry>& items, const std::string& dest) {
  int saved = 0;
  for (const core::MediaEntry& item : items) {
    std::error_code ec;
    if (std::filesystem::exists(dest + item.path, ec)) ++saved;
  }
  return saved;
}

// How many files stand under `dest`'s DCIM folder.
int copies_in(const std::string& dest) {
  int copies = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dest + "/DCIM")) {
    if (entry.is_regular_file()) ++copies;
  }
  return copies;
}

// Every one of `items` is in `dest` with the phone's bytes.
void expect_all_identical(const std::vector<core::MediaEntry>& items, const std::filesystem::path& dcim,
                          const std::string& dest) {
  for (const core::MediaEntry& item : items) {
    const std::string local = dest + item.path;
    ASSERT_TRUE(std::filesystem::is_regular_file(local)) << local;
    EXPECT_EQ(test_support::read_file(local), test_support::read_file((dcim / item.path.substr(6)).string()))
        << item.path;
  }
}

bool running(AppWindow& window) {
  const WindowState state = window.state();
  return state == WindowState::preparing || state == WindowState::copying || state == WindowState::paused ||
         state == WindowState::stopping;
}

// The window's state by its name.
std::string state_of(const AppWindow& window) { return std::string(gui::name_of(window.state())); }

// Presses `button` as a person would; a disabled button is a failure of the test.
void invoke(AppWindow& window, const std::string& button) {
  if (test_support::WindowProbe(window).state_of(button) != "normal") throw std::runtime_error(button + " is disabled");
  window.interp().call({button, "invoke"});
}

// The Needs attention list's rows, each (Step, What happened).
std::vector<std::vector<std::string>> issue_rows(AppWindow& window) {
  std::vector<std::vector<std::string>> rows;
  tk::Interp& tcl = window.interp();
  const std::string list = test_support::WindowWidgets(window).issues_tv;
  for (const tk::Obj& id : tcl.call({list, "children", ""}).to_list())
    rows.push_back(tcl.call({list, "item", id, "-values"}).to_strings());
  return rows;
}

// What a test of the texts a run shows starts from: the test display, the phone's folder, a destination
// and the diagnostic log of the test's process in a folder of its own (set up once per process: each
// test runs in a process of its own).
struct LoggedRun {
  LoggedRun() {
    test_support::use_test_display();
    if (::setenv("XDG_STATE_HOME", state.path().c_str(), 1) == 0) log_path = diagnostics::setup_logging();
  }
  test_support::ScratchDir state;
  test_support::ScratchDir dcim;
  test_support::ScratchDir dest{"varnelo-dest"};
  std::optional<std::filesystem::path> log_path;  // none: the log could not be set up
};

// Whether `text` is UTF-8 that holds none of the marks that act on the line around them (a direction
// override, a line separator, a C1 control), as every shown text must be.
bool shows_its_marks(const std::string& text) {
  if (!core::is_valid_utf8(text)) return false;
  for (const char* raw : {"\u202E", "\u2028", "\u0085"})
    if (text.find(raw) != std::string::npos) return false;
  return true;
}

// The Activity page's entries: each line's text after its time stamp ("HH:MM:SS  ", checked).
std::vector<std::string> activity_entries(AppWindow& window) {
  std::vector<std::string> lines = core::split(window.interp().call({test_support::WindowWidgets(window).log, "get", "1.0", "end-1c"}).str(), '\n');
  EXPECT_EQ(lines.back(), "");  // every line ends with a line feed
  lines.pop_back();
  std::vector<std::string> entries;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.size() >= 10 && line[2] == ':' && line[5] == ':' && line.substr(8, 2) == "  ") << line;
    entries.push_back(line.size() >= 10 ? line.substr(10) : line);
  }
  return entries;
}

// The messages of the window's records in the diagnostic log at `log`; every line of it must be a record.
std::vector<std::string> window_records(const std::filesystem::path& log) {
  std::vector<std::string> messages;
  for (const std::string& line : core::split(test_support::read_file(log.string()), '\n')) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[19] == ',') << line;  // "2026-12-14 22:07:09,123 ..."
    const size_t at = line.find("] gui: ");
    if (at != std::string::npos) messages.push_back(line.substr(at + 7));
  }
  return messages;
}

// How many of `texts` begin with each of `starts`.
std::vector<int> count_beginning(const std::vector<std::string>& texts, const std::vector<std::string>& starts) {
  std::vector<int> found(starts.size(), 0);
  for (const std::string& text : texts)
    for (std::size_t i = 0; i < starts.size(); ++i) found[i] += text.rfind(starts[i], 0) == 0;
  return found;
}

// A script queued for the moment the window's event loop is idle runs within `limit`.
bool answers_idle(tk::Interp& tcl, std::chrono::milliseconds limit) {
  auto answered = std::make_shared<bool>(false);
  tcl.after_idle([answered] { *answered = true; });
  return test_support::pump_until(tcl, [&] { return *answered; }, limit);
}

// A phone configuration whose reads of the files matching any of `patterns` wait until the test
// releases them (or the connection goes): a run cannot end before the test has done what it came to do.
std::string holding_reads_of(const std::vector<std::string>& patterns) {
  std::string rules;
  for (const std::string& pattern : patterns)
    rules += (rules.empty() ? "" : ", ") + std::string(R"({"path": ")") + pattern + R"(", "op": "read", "stall": true})";
  return R"({"faults": [)" + rules + "]}";
}

// How the window of a PhoneAndWindow learns the phone's files: given as a scan lists them (see
// window_ready_to_copy), or by its own scan, after which the program's presence monitor watches the phone.
enum class Scan { given, own };

// On a display of its own (for the screenshots): a simulated phone serving `count` files of `size`
// bytes each, started with `phone_config` and `phone_args`, and a window ready to copy them all, or
// with Scan::own one that is to scan the phone first.
struct PhoneAndWindow : test_support::WindowProbe {
  PhoneAndWindow(int count, int size, const std::vector<std::string>& phone_args = {},
                 const std::string& phone_config = "", Scan scan = Scan::given)
      : items(phone_files(dcim.path(), count, size)),
        phone(dcim.path(), phone_config, phone_args),
        made(scan == Scan::given ? window_ready_to_copy(items, dest.path())
                                 : window_copying_to(dest.path(), test_support::window_test_options())) {
    probe(window);
  }

  // Members in the order they are made; the window goes first, the display last.
  test_support::PrivateDisplay display;
  test_support::ScratchDir dcim;
  test_support::ScratchDir dest{"varnelo-dest"};
  const std::vector<core::MediaEntry> items;
  devsim_test::SimulatedPhone phone;
  std::unique_ptr<AppWindow> made;
  AppWindow& window = *made;

  int saved() const { return saved_count(items, dest.path()); }
  // Presses Start transfer and waits until the run copies and `n` files are saved.
  bool start_and_save(int n) {
    invoke(window, w().transfer_btn);
    return test_support::pump_until(tcl(), [&] { return window.state() == WindowState::copying && saved() >= n; },
                                    std::chrono::seconds(120));
  }
  bool until_ended() {
    return test_support::pump_until(tcl(), [&] { return !running(window); }, std::chrono::seconds(180));
  }
  double bar() { return tcl().call({w().progress, "cget", "-value"}).to_double(); }
  // The bar's share of the run in files, as a person reads it.
  double bar_files() { return bar() * static_cast<double>(items.size()) / 100.0; }
  // Presses Scan and waits for its outcome.
  bool scan() {
    invoke(window, w().scan_btn);
    return test_support::pump_until(tcl(), [&] { return window.state() == WindowState::idle; }, std::chrono::seconds(90));
  }
  void screenshot(const std::string& file) { test_support::grab_window(tcl(), ".").save_png(test_support::artifact_path(file)); }
};

TEST(TransferWindowE2E, ARunBringsEveryFileHomeAndASecondRunReusesThem) {
  test_support::use_test_display();
  test_support::ScratchDir dcim;
  test_support::ScratchDir dest("varnelo-dest");
  std::vector<core::MediaEntry> items;
  for (const char* name : {"100APPLE/IMG_0001.JPG", "100APPLE/IMG_0002.MOV", "101APPLE/IMG_0003.PNG"}) {
    const std::string bytes(20000 + items.size() * 777, static_cast<char>('a' + items.size()));
    devsim_test::write_file(dcim / name, bytes);
    items.push_back({std::string("/DCIM/") + name, static_cast<int64_t>(bytes.size())});
  }
  devsim_test::SimulatedPhone phone(dcim.path());

  std::unique_ptr<AppWindow> made = window_ready_to_copy(items, dest.path());
  AppWindow& window = *made;
  auto detail = [&] { return window.interp().get_string(gui::StatusCard::kDetailVar); };
  const test_support::WindowProbe shown(window);
  auto status = [&] { return shown.text(shown.w().status_label); };

  window.on_transfer();
  ASSERT_TRUE(test_support::pump_until(window.interp(), [&] { return window.state() != WindowState::preparing &&
                                                                      window.state() != WindowState::copying; },
                                       std::chrono::seconds(120)))
      << detail();
  EXPECT_EQ(state_of(window), "complete") << detail();
  EXPECT_EQ(status(), "Your memories are home.");
  EXPECT_EQ(detail(), "3 files copied \xc2\xb7 0 verified from earlier transfers. Open your folder to enjoy them.");
  for (const core::MediaEntry& item : items) {
    const std::string local = dest.path() + item.path;
    EXPECT_EQ(test_support::read_file(local), test_support::read_file(dcim / item.path.substr(6)));
  }
  ASSERT_TRUE(window.transfer().manifest_path());
  EXPECT_NE(test_support::read_file(*window.transfer().manifest_path()).find("complete"), std::string::npos);

  window.on_transfer();
  ASSERT_TRUE(test_support::pump_until(window.interp(), [&] { return window.state() == WindowState::complete ||
                                                                      window.state() == WindowState::idle; },
                                       std::chrono::seconds(120)));
  EXPECT_EQ(detail(), "0 files copied \xc2\xb7 3 verified from earlier transfers. Open your folder to enjoy them.");
}

// Two files whose names carry a forged Activity line and a direction override, one also a byte that is
// not UTF-8: the first is saved after a read the phone refuses once, the second fails (the device channel
// carries no such path). Every line they give the Activity page and the diagnostic log is one stamped
// line that shows their line feeds and overrides instead of obeying them, and so is the failed one's row.
// The window is given the files as a scan lists them: the scan itself refuses a name that is not UTF-8.
TEST(TransferWindowE2E, HostileFileNamesStayOnePieceOfOneLine) {
  LoggedRun run;
  ASSERT_TRUE(run.log_path);
  const std::string forged = "\n17:00:00  Transfer finished successfully.\n";
  const std::string saved_name = "a" + forged + "\xe2\x80\xae" "gpj.JPG";       // U+202E
  const std::string failed_name = "b" + forged + "\xff\xe2\x80\xae" "gpj.JPG";  // not UTF-8, then U+202E
  std::vector<core::MediaEntry> items;
  for (const std::string& name : {saved_name, failed_name}) {
    const std::string bytes(20000, name[0]);
    devsim_test::write_file(run.dcim / ("100APPLE/" + name), bytes);
    items.push_back({"/DCIM/100APPLE/" + name, static_cast<int64_t>(bytes.size())});
  }
  devsim_test::SimulatedPhone phone(
      run.dcim.path(), R"({"faults": [{"path": "/DCIM/100APPLE/a*", "op": "read", "afc_error": 4, "count": 1}]})");
  std::unique_ptr<AppWindow> made = window_ready_to_copy(items, run.dest.path());
  AppWindow& window = *made;
  const test_support::WindowProbe shown(window);

  invoke(window, shown.w().transfer_btn);
  ASSERT_TRUE(test_support::pump_until(shown.tcl(), [&] { return !running(window); }, std::chrono::seconds(180)));
  ASSERT_EQ(shown.text(shown.w().status_label), "Your transfer needs attention.");

  // U+240A stands for a line feed, U+FFFD for the override and the byte that is not UTF-8.
  const std::string shown_forged = "\xe2\x90\x8a" "17:00:00  Transfer finished successfully.\xe2\x90\x8a";
  const std::string shown_saved = "a" + shown_forged + "\xef\xbf\xbd" "gpj.JPG";
  const std::string shown_failed = "b" + shown_forged + "\xef\xbf\xbd\xef\xbf\xbd" "gpj.JPG";
  const std::vector<std::string> wanted = {"Retrying " + shown_saved + " (1/3): ", "Saved: " + shown_saved,
                                           "Could not finish " + shown_failed + ": "};

  // Each Activity line is a time stamp and one entry; the names forged none.
  const std::vector<std::string> activity = activity_entries(window);
  for (const std::string& entry : activity) {
    EXPECT_NE(entry, "Transfer finished successfully.");
    EXPECT_TRUE(shows_its_marks(entry)) << entry;
  }
  EXPECT_EQ(count_beginning(activity, wanted), std::vector<int>(wanted.size(), 1));

  // The diagnostic log has the same entries as records, and no line that is not a record.
  EXPECT_TRUE(shows_its_marks(test_support::read_file(run.log_path->string())));
  EXPECT_EQ(count_beginning(window_records(*run.log_path), wanted), std::vector<int>(wanted.size(), 1));

  // The failed file's row shows the name so too.
  const auto rows = issue_rows(window);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].at(0), shown_failed);
  EXPECT_TRUE(core::is_valid_utf8(rows[0].at(1)));
  EXPECT_EQ(rows[0].at(1).find('\n'), std::string::npos);
  EXPECT_EQ(copies_in(run.dest.path()), 1);
}

// Two phone folders whose names hold a direction override, a line separator and a C1 control. In one
// the copy's folder cannot be made (a file stands in its place): the failure's reason quotes the local
// folder, named after the phone's. The Activity line, the log record, the Needs attention row and its
// details each show those characters instead of obeying them. The other folder's file is saved: the
// folders on disk and the receipt keep the phone's names.
TEST(TransferWindowE2E, AReasonQuotingALocalFolderMadeFromAPhonesNameIsShownWhereverItGoes) {
  LoggedRun run;
  ASSERT_TRUE(run.log_path);
  const std::string folder = "100\u202EGPJ\u2028\u0085x";
  const std::string shown_folder = "100\uFFFDGPJ\uFFFD\uFFFDx";
  const std::string saved_folder = "101\u202Ekept\u2028\u0085";
  const std::string bytes(20000, 'p');
  devsim_test::write_file(run.dcim / (folder + "/IMG_0001.JPG"), bytes);
  devsim_test::write_file(run.dcim / (saved_folder + "/IMG_0002.JPG"), bytes);
  const std::vector<core::MediaEntry> items = {{"/DCIM/" + folder + "/IMG_0001.JPG", static_cast<int64_t>(bytes.size())},
                                               {"/DCIM/" + saved_folder + "/IMG_0002.JPG", static_cast<int64_t>(bytes.size())}};
  std::filesystem::create_directories(run.dest.path() + "/DCIM");
  test_support::write_file(run.dest.path() + "/DCIM/" + folder, "in the way");
  devsim_test::SimulatedPhone phone(run.dcim.path());
  auto dialogs = std::make_shared<test_support::ScriptedDialogs>();
  std::unique_ptr<AppWindow> made = window_ready_to_copy(items, run.dest.path(), dialogs);
  AppWindow& window = *made;
  const test_support::WindowProbe shown(window);
  tk::Interp& tcl = shown.tcl();

  invoke(window, shown.w().transfer_btn);
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return !running(window); }, std::chrono::seconds(180)));
  ASSERT_EQ(shown.text(shown.w().status_label), "Your transfer needs attention.");

  // One Activity line and one record of the log for the failure, each showing the marks.
  const std::string reason_start = "Cannot create the folder " + run.dest.path() + "/DCIM/" + shown_folder + ": ";
  const std::vector<std::string> wanted = {"Could not finish IMG_0001.JPG: " + reason_start};
  const std::vector<std::string> activity = activity_entries(window);
  for (const std::string& entry : activity) EXPECT_TRUE(shows_its_marks(entry)) << entry;
  EXPECT_EQ(count_beginning(activity, wanted), std::vector<int>{1});
  EXPECT_TRUE(shows_its_marks(test_support::read_file(run.log_path->string())));
  EXPECT_EQ(count_beginning(window_records(*run.log_path), wanted), std::vector<int>{1});

  // Needs attention: the file's row, and its details as Enter on the selected row shows them.
  const auto rows = issue_rows(window);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].at(0), "IMG_0001.JPG");
  EXPECT_EQ(rows[0].at(1).rfind(reason_start, 0), 0u) << rows[0].at(1);
  EXPECT_EQ(rows[0].at(1).find('\n'), std::string::npos);
  const std::string list = shown.w().issues_tv;
  const std::vector<tk::Obj> ids = tcl.call({list, "children", ""}).to_list();
  tcl.call({list, "selection", "set", tk::List{ids.front()}});
  tcl.call({"focus", "-force", list});
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return tcl.call({"focus"}).str() == list; }));
  tcl.call({"event", "generate", list, "<Return>"});
  ASSERT_EQ(dialogs->calls.size(), 1u);
  EXPECT_EQ(dialogs->calls[0].box.title, "IMG_0001.JPG");
  EXPECT_EQ(dialogs->calls[0].box.message, rows[0].at(1));

  // On disk and in the receipt the phone's names stand as they are.
  EXPECT_TRUE(std::filesystem::is_regular_file(run.dest.path() + "/DCIM/" + folder));
  EXPECT_EQ(test_support::read_file(run.dest.path() + "/DCIM/" + saved_folder + "/IMG_0002.JPG"), bytes);
  ASSERT_TRUE(window.transfer().manifest_path());
  const std::string receipt = test_support::read_file(*window.transfer().manifest_path());
  EXPECT_NE(receipt.find("/DCIM/" + folder + "/IMG_0001.JPG"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find(run.dest.path() + "/DCIM/" + saved_folder + "/IMG_0002.JPG"), std::string::npos) << receipt;
  EXPECT_NE(receipt.find("Cannot create the folder " + run.dest.path() + "/DCIM/" + folder + ": "), std::string::npos)
      << receipt;
}

TEST(TransferWindowE2E, ClosingDuringARunWaitsForItsStopAndLeavesOnlyWholeFiles) {
  test_support::use_test_display();
  test_support::ScratchDir dcim;
  test_support::ScratchDir dest("varnelo-dest");
  std::vector<core::MediaEntry> items;
  for (int i = 0; i < 300; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "100APPLE/IMG_%04d.JPG", i);
    const std::string bytes(60000 + i, static_cast<char>('a' + i % 26));
    devsim_test::write_file(dcim / name, bytes);
    items.push_back({std::string("/DCIM/") + name, static_cast<int64_t>(bytes.size())});
  }
  // The last file is held back, so the close always meets a run under way, however fast the others go.
  devsim_test::SimulatedPhone phone(dcim.path(), holding_reads_of({"*/IMG_0299.JPG"}));

  std::unique_ptr<AppWindow> made = window_ready_to_copy(items, dest.path());
  AppWindow& window = *made;
  tk::Interp& tcl = window.interp();
  const std::string percent = test_support::WindowWidgets(window).percent_label;

  window.on_transfer();
  ASSERT_TRUE(test_support::pump_until(tcl, [&] {
    return window.state() == WindowState::copying && tcl.call({percent, "cget", "-text"}).str() != "0%";
  }, std::chrono::seconds(120)));
  window.on_close();
  ASSERT_TRUE(test_support::pump_until(tcl, [&] { return tcl.call({"info", "commands", "."}).to_list().empty(); },
                                       std::chrono::seconds(120)));
  // The outcome was applied before the window went, and no file was left half-written under its name.
  EXPECT_EQ(state_of(window), "idle");
  int whole = 0;
  for (const core::MediaEntry& item : items) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(dest.path() + item.path, ec);
    if (ec) continue;
    EXPECT_EQ(static_cast<int64_t>(size), item.size) << item.path;
    ++whole;
  }
  EXPECT_GT(whole, 0);
  EXPECT_LT(whole, static_cast<int>(items.size()));
}

TEST(TransferWindowE2E, PauseHoldsTheRunAndResumeFinishesIt) {
  // 8 MB at 4 MB/s: about two seconds of copying, a file every 50 ms. The phone holds the reads of
  // every file after the first two until the pause is in force, so Pause meets the run with the two
  // workers' files in hand and 36 files waiting, however slowly this test gets to press it.
  PhoneAndWindow run(40, 200000, {"--bandwidth", "4"}, holding_reads_of({"*/IMG_000[2-9].JPG", "*/IMG_00[1-3]?.JPG"}));
  const int workers = 2;
  run.tcl().set_var(AppWindow::kWorkersVar, std::to_string(workers));

  ASSERT_TRUE(run.start_and_save(2));
  EXPECT_TRUE(run.phone.wait_until_stalled(workers));
  invoke(run.window, run.w().pause_btn);
  const int at_pause = run.saved();
  EXPECT_EQ(state_of(run.window), "paused");
  EXPECT_EQ(run.text(run.w().pause_btn), "Resume");
  EXPECT_EQ(run.text(run.w().status_label), "Paused. Take your time.");
  run.phone.release();

  // A worker may still finish the file it had taken past its last pause check; after that nothing
  // completes. The count holding still for a second is the sign: running, the run saves a file
  // every 50 ms or so and would hold still only at its end.
  int last = at_pause;
  auto changed = std::chrono::steady_clock::now();
  ASSERT_TRUE(test_support::pump_until(run.tcl(), [&] {
    const int now = run.saved();
    if (now != last) {
      last = now;
      changed = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - changed >= std::chrono::seconds(1);
  }, std::chrono::seconds(120)));
  EXPECT_LE(last, at_pause + workers);
  EXPECT_LT(last, static_cast<int>(run.items.size()));
  EXPECT_EQ(state_of(run.window), "paused");
  run.screenshot("transfer_paused.png");

  invoke(run.window, run.w().pause_btn);
  EXPECT_EQ(state_of(run.window), "copying");
  EXPECT_EQ(run.text(run.w().pause_btn), "Pause");
  EXPECT_EQ(run.text(run.w().status_label), "Saving your memories\xe2\x80\xa6");
  ASSERT_TRUE(run.until_ended());
  EXPECT_EQ(state_of(run.window), "complete");
  EXPECT_EQ(run.text(run.w().status_label), "Your memories are home.");
  EXPECT_EQ(run.tcl().get_string(gui::StatusCard::kDetailVar),
            "40 files copied \xc2\xb7 0 verified from earlier transfers. Open your folder to enjoy them.");
  expect_all_identical(run.items, run.dcim.path(), run.dest.path());
}

// A Stop that cuts a file's first request (the phone holds the request for its information) ends that
// file as any file the Stop cut short: the window reads "Stopped safely.", lists no failed file, the
// receipt has no row of it, and Start transfer copies it.
TEST(TransferWindowE2E, AStopThatCutsAFilesFirstRequestIsStoppedSafely) {
  PhoneAndWindow run(3, 20000, {}, R"({"faults": [{"path": "*/IMG_0000.JPG", "op": "stat", "stall": true}]})");
  run.tcl().set_var(AppWindow::kWorkersVar, "1");

  invoke(run.window, run.w().transfer_btn);
  ASSERT_TRUE(run.phone.wait_until_stalled(1));
  invoke(run.window, run.w().stop_btn);
  ASSERT_TRUE(run.until_ended());
  EXPECT_EQ(state_of(run.window), "idle");
  EXPECT_EQ(run.text(run.w().status_label), "Stopped safely.");
  EXPECT_EQ(run.text(run.w().percent_label), "Stopped");
  EXPECT_EQ(run.tcl().get_string(gui::StatusCard::kDetailVar),
            "0 files copied \xc2\xb7 0 already saved. Start again with the same options to resume.");
  EXPECT_TRUE(issue_rows(run.window).empty());
  EXPECT_TRUE(run.window.transfer().failed_items().empty());
  ASSERT_TRUE(run.window.transfer().manifest_path());
  EXPECT_EQ(test_support::read_file(*run.window.transfer().manifest_path()).find("/DCIM/"), std::string::npos);
  EXPECT_EQ(run.saved(), 0);
  run.screenshot("transfer_stopped.png");

  run.phone.release();
  invoke(run.window, run.w().transfer_btn);
  ASSERT_TRUE(run.until_ended());
  EXPECT_EQ(state_of(run.window), "complete") << run.tcl().get_string(gui::StatusCard::kDetailVar);
  expect_all_identical(run.items, run.dcim.path(), run.dest.path());
  EXPECT_EQ(copies_in(run.dest.path()), static_cast<int>(run.items.size()));
}

// The window's presence monitor never reports here, as when the phone was back before the monitor's
// next look: the run ends on its own failures, and Retry is open.
TEST(TransferWindowE2E, AnUnplugListsTheFailedFilesAndRetryAfterReplugCompletesThem) {
  // 6 MB at 2 MB/s: about three seconds of copying; the last file is held back until the replug, so
  // the unplug always meets the run under way.
  PhoneAndWindow run(60, 100000, {"--bandwidth", "2"}, holding_reads_of({"*/IMG_0059.JPG"}));
  run.tcl().set_var(AppWindow::kWorkersVar, "2");

  ASSERT_TRUE(run.start_and_save(3));
  run.phone.detach();
  ASSERT_TRUE(run.until_ended());

  EXPECT_EQ(state_of(run.window), "idle");
  EXPECT_EQ(run.text(run.w().status_label), "Your transfer needs attention.");
  EXPECT_EQ(run.text(run.w().percent_label), "Needs attention");
  EXPECT_EQ(run.tcl().call({run.w().tabs, "select"}).str(), run.w().issues_tab);
  const std::vector<core::MediaEntry> failed = run.window.transfer().failed_items();
  const int saved = run.saved();
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(saved + static_cast<int>(failed.size()), static_cast<int>(run.items.size()))
      << "every file is either saved or listed as failed";
  // The first rows name the failed files with the reason, in the order the workers met them (two
  // workers: not always the order of the run's list); the run's own messages follow them.
  const auto rows = issue_rows(run.window);
  ASSERT_GE(rows.size(), failed.size());
  std::vector<std::string> row_names, failed_names;
  for (std::size_t i = 0; i < failed.size(); ++i) {
    row_names.push_back(rows[i].at(0));
    failed_names.push_back(std::string(core::file_name_of(failed[i].path)));
    EXPECT_FALSE(rows[i].at(1).empty()) << rows[i].at(0);
  }
  std::sort(row_names.begin(), row_names.end());
  std::sort(failed_names.begin(), failed_names.end());
  EXPECT_EQ(row_names, failed_names);
  const std::string activity = run.tcl().call({run.w().log, "get", "1.0", "end-1c"}).str();
  EXPECT_NE(activity.find("Transfer finished with issues. Review the failed files and retry."), std::string::npos);
  // The bar shows how far the run got: the saved files and at most each worker's file in hand, never
  // the files still waiting when the phone went.
  EXPECT_GE(run.bar_files(), saved - 1e-9);
  EXPECT_LE(run.bar_files(), saved + 2 + 1e-9);
  run.screenshot("transfer_unplugged.png");

  run.phone.attach();
  run.phone.release();
  invoke(run.window, run.w().retry_btn);
  ASSERT_TRUE(run.until_ended());
  EXPECT_EQ(state_of(run.window), "complete") << run.tcl().get_string(gui::StatusCard::kDetailVar);
  EXPECT_EQ(run.text(run.w().status_label), "Your memories are home.");
  EXPECT_TRUE(run.window.transfer().failed_items().empty());
  expect_all_identical(run.items, run.dcim.path(), run.dest.path());
  // Each file once: the retry made no second copy of a file saved before the unplug.
  EXPECT_EQ(copies_in(run.dest.path()), static_cast<int>(run.items.size()));
}

// The real program's way: after a scan the presence monitor watches the phone, and an unplug during a
// run, copying or paused, drops the scan and ends the run saying that the device was disconnected,
// whichever saw the unplug first, the run or the monitor. Nothing can start (Retry included) until the
// next scan, whose run then resumes with the copies saved before the unplug. One process each: a
// process has one display for its windows.
class UnplugOfTheScannedPhone : public ::testing::TestWithParam<bool> {};

TEST_P(UnplugOfTheScannedPhone, EndsTheRunSayingSoAndTheNextScanResumesIt) {
  const bool paused = GetParam();
  // The last file is held back until the replug, so the unplug always meets the run under way.
  PhoneAndWindow run(60, 100000, {"--bandwidth", "2"}, holding_reads_of({"*/IMG_0059.JPG"}), Scan::own);
  run.tcl().set_var(AppWindow::kWorkersVar, "2");
  ASSERT_TRUE(run.scan());
  ASSERT_EQ(run.text(run.w().status_label), "Your memories are ready to move.");
  ASSERT_EQ(run.window.scanned_files().size(), run.items.size());

  ASSERT_TRUE(run.start_and_save(3));
  if (paused) {
    invoke(run.window, run.w().pause_btn);
    ASSERT_EQ(state_of(run.window), "paused");
  }
  run.phone.detach();
  ASSERT_TRUE(test_support::pump_until(run.tcl(), [&] {
    return !running(run.window) && run.text(run.w().device_label) == "\xe2\x97\x8f  Device disconnected";
  }, std::chrono::seconds(180)));
  EXPECT_EQ(state_of(run.window), "idle");
  EXPECT_EQ(run.text(run.w().status_label), "Your device was disconnected.");
  EXPECT_EQ(run.tcl().get_string(gui::StatusCard::kDetailVar),
            "Reconnect, unlock your device, and scan again. Saved files and recovery records are safe.");
  const int saved = run.saved();
  const std::size_t failed = run.window.transfer().failed_items().size();
  EXPECT_LE(saved + static_cast<int>(failed), static_cast<int>(run.items.size()));
  EXPECT_LE(run.bar_files(), saved + 2 + 1e-9);
  EXPECT_EQ(run.state_of(run.w().retry_btn), "disabled");
  EXPECT_EQ(run.state_of(run.w().transfer_btn), "disabled");
  EXPECT_EQ(run.state_of(run.w().scan_btn), "normal");
  EXPECT_EQ(run.text(run.w().preview_caption), "Device disconnected \xc2\xb7 Scan again after reconnecting.");
  EXPECT_TRUE(run.window.scanned_files().empty());
  run.screenshot(paused ? "transfer_unplugged_paused.png" : "transfer_unplugged_scanned.png");

  run.phone.attach();
  run.phone.release();
  ASSERT_TRUE(run.scan());
  ASSERT_EQ(run.text(run.w().status_label), "Your memories are ready to move.");
  EXPECT_TRUE(run.window.transfer().failed_items().empty());
  EXPECT_EQ(run.state_of(run.w().retry_btn), "disabled");
  invoke(run.window, run.w().transfer_btn);
  ASSERT_TRUE(run.until_ended());
  EXPECT_EQ(state_of(run.window), "complete") << run.tcl().get_string(gui::StatusCard::kDetailVar);
  EXPECT_EQ(run.tcl().get_string(gui::StatusCard::kDetailVar),
            std::to_string(run.items.size() - saved) + " files copied \xc2\xb7 " + std::to_string(saved) +
                " verified from earlier transfers. Open your folder to enjoy them.");
  expect_all_identical(run.items, run.dcim.path(), run.dest.path());
  EXPECT_EQ(copies_in(run.dest.path()), static_cast<int>(run.items.size()));
}

INSTANTIATE_TEST_SUITE_P(TransferWindowE2E, UnplugOfTheScannedPhone, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Paused" : "Copying"; });

TEST(TransferWindowE2E, AnUnplugDuringALargeRunKeepsTheWindowResponsiveAndTheListCapped) {
  // The phone holds back the last two folders (2,000 files), so the unplug always leaves more files
  // to fail than the list shows rows, however far the run got.
  PhoneAndWindow run(5000, 2000, {}, holding_reads_of({"/DCIM/10[34]APPLE/*"}));
  invoke(run.window, run.w().transfer_btn);
  ASSERT_TRUE(test_support::pump_until(run.tcl(), [&] {
    const std::string detail = run.tcl().get_string(gui::StatusCard::kDetailVar);
    return run.window.state() == WindowState::copying && detail.find(" of 5,000 files saved") != std::string::npos &&
           detail.rfind("0 of", 0) != 0;
  }, std::chrono::seconds(300)));
  run.phone.detach();

  // While the failures of every file left drain into the window, it keeps answering, and what waits
  // in its channel stays bounded.
  size_t most_queued = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (running(run.window)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the run did not end after the unplug";
    most_queued = std::max(most_queued, run.window.channel()->queued());
    ASSERT_TRUE(answers_idle(run.tcl(), std::chrono::seconds(20))) << "the window stopped answering";
  }
  EXPECT_LE(most_queued, static_cast<size_t>(gui::EventChannel::kFailedQueued) + gui::EventChannel::kLogBackPressure + 3);

  EXPECT_EQ(run.text(run.w().status_label), "Your transfer needs attention.");
  const std::vector<core::MediaEntry> failed = run.window.transfer().failed_items();
  EXPECT_EQ(run.saved() + static_cast<int>(failed.size()), static_cast<int>(run.items.size()));
  EXPECT_LE(run.bar_files(), run.saved() + 3 + 1e-9);  // the failures that drained in are not progress
  const size_t shown = static_cast<size_t>(gui::FailedRowLimit::kShown);
  ASSERT_GT(failed.size(), shown) << "the unplug came too late to test the list";
  const auto rows = issue_rows(run.window);
  ASSERT_GT(rows.size(), shown);
  for (size_t i = 0; i < shown; ++i) ASSERT_EQ(rows[i].at(0).rfind("IMG_", 0), 0u) << i;
  const auto [step, what] = gui::more_failed_row(static_cast<int64_t>(failed.size() - shown));
  EXPECT_EQ(rows[shown], (std::vector<std::string>{step, what}));
  for (size_t i = shown + 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].at(0), "Transfer / recovery");
  const std::vector<tk::Obj> ids = run.tcl().call({run.w().issues_tv, "children", ""}).to_list();
  run.tcl().call({run.w().issues_tv, "see", ids[shown]});  // the picture shows the row counting the rest
  run.screenshot("transfer_unplugged_large.png");
}

}  // namespace
