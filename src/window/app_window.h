// gui: the program's main window.
//
// AppWindow owns the Tcl/Tk interpreter (made on the calling thread, which becomes the window thread),
// builds the whole layout once, keeps the window's state, enables its controls from that state and
// applies the events other threads post through its channel. Every member runs on the window thread
// except post() and append_log(), which any thread may call; a thread that may outlive the window
// posts through channel() instead, which it holds by shared_ptr.
//
// The workflow handlers are wired to every button and binding; each workflow reads top to bottom in
// its own file: scan (scan_workflow), transfer (transfer_workflow) and close (close_sequence), with
// presence reports (presence_reports), the open actions (open_actions) and the help dialogs
// (help_dialogs). What they show, the panels own, each with its widgets and Tk variables: the overview
// (overview: the device line, the figures and the steps), the status card (status_card), the storage
// box (storage_box), the Library page (library_page), the Activity page (activity_page) and the Needs
// attention page (needs_attention_page); a transfer run and what it left, the transfer session
// (transfer_session). ARCHITECTURE.md ("The window") maps every file.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "diagnostics/diagnostics.h"
#include "window/event_channel.h"
#include "window/open_path.h"
#include "window/presence_monitor.h"
#include "window/scan_function.h"
#include "window/services/thumbnails.h"
#include "window/window_state.h"

namespace tk {
class Dialogs;
class Interp;
class Photo;
struct PixelView;
}  // namespace tk

namespace gui {

class ActivityPage;
class AppliedControls;
class LibraryPage;
class NeedsAttentionPage;
class Overview;
class TransferSession;
class StatusCard;
class StorageBox;
class TransferEngine;
class TransferRun;
struct WindowPictures;

class AppWindow {
 public:
  // Makes the modal boxes and the folder chooser over the window's interpreter.
  using DialogsFactory = std::function<std::shared_ptr<tk::Dialogs>(tk::Interp& interp)>;

  // The window's parts. Every part but resource_dir is required: the program's real ones are built by
  // start-up (startup::window_parts), tests give their own, and a window missing one is a programming
  // error (std::invalid_argument from the constructor, naming the part).
  struct Options {
    DialogsFactory dialogs;
    // The folder holding "ui_assets" and "tesslet.ico"; empty: beside the program.
    std::filesystem::path resource_dir;
    // Builds the transfer's receipt and controller.
    std::shared_ptr<TransferEngine> engine;
    // Opens folders, files and addresses.
    std::shared_ptr<Opener> opener;
    // One device scan on the "device-scan" thread.
    ScanFunction scan;
    // Makes the device presence monitor.
    PresenceFactory presence;
    // Makes the preview of a saved file on the "photo-preview" thread.
    thumbnails::ThumbnailLoader::Decoder thumbnail_decoder;
  };

  // The vendor's page about importing photos, opened from the library help.
  static constexpr const char* kImportGuideUrl = "https://support.apple.com/en-us/120267";

  explicit AppWindow(Options options);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // The window's interpreter, for the tests that drive its widgets.
  tk::Interp& interp() { return *interp_; }
  tk::Dialogs& dialogs() { return *dialogs_; }
  // The panels, for the tests that read what they show and keep.
  Overview& overview() { return *overview_; }
  StatusCard& status_card() { return *status_; }
  StorageBox& storage() { return *storage_; }
  LibraryPage& library() { return *library_; }
  ActivityPage& activity() { return *activity_; }
  NeedsAttentionPage& needs_attention() { return *issues_; }
  // The channel, for threads that may outlive the window.
  std::shared_ptr<EventChannel> channel() const { return events_; }
  // The transfer session: the running transfer and what the last one left (its receipt, its failed
  // files and the settings Retry runs with).
  TransferSession& transfer() { return *transfer_; }

  // The window's state, which its workflows and the control plan go by.
  WindowState state() const { return state_; }
  // The files of the last scan, which Start transfer copies (empty: none, or dropped by a filter
  // change, a new scan or the device going), and the device it read (empty: none, or dropped by a new
  // scan or the device going).
  const std::vector<core::MediaEntry>& scanned_files() const { return last_scan_items_; }
  const core::DeviceInfo& scanned_device() const { return last_device_info_; }
  // Whether the presence monitor finds the scanned device unconfirmed or gone: Start transfer and Retry
  // are closed then.
  bool device_unavailable() const { return device_unavailable_; }
  // The inputs a person sets (the destination, its chooser and the options), in the order they are
  // laid out, each with the state it has while they may be used ("normal" or "readonly"); a job or
  // the close disables them all.
  const std::vector<std::pair<std::string, std::string>>& inputs() const { return inputs_; }

  // Any thread.
  void post(WindowEvent e) const { events_->post(std::move(e)); }
  void append_log(const std::string& message, ActivityTag tag = ActivityTag::info) const;

  // Window thread: what start-up asks of the toolkit.
  void withdraw();          // hides the window
  void update_idletasks();  // runs the pending idle tasks
  void update();            // runs the pending idle tasks, then all pending events once
  void after(int milliseconds, std::function<void()> call);  // once, on the window's timer
  tk::Photo make_photo(const tk::PixelView& pixels);         // a picture owned by the interpreter

  // Window thread.
  void pump_events();
  void handle_event(const WindowEvent& e);
  bool busy() const;
  // Sets every control from the plan of the window's state (control_plan.h): its own inputs and
  // report button, and each panel's controls through the panel. A control whose planned setting is the
  // one it was last given is not touched (AppliedControls).
  void refresh_controls();
  // refresh_controls for the end of a handler, however it ended: an error of its own is dropped, the
  // handler's is the one reported. Never throws.
  void refresh_controls_quietly() noexcept;
  void report_callback_exception(std::exception_ptr error);
  void run();

  // Workflow handlers, wired to the controls.
  void on_scan();
  void on_browse();
  void on_transfer();
  void on_stop();
  void on_pause();
  void on_retry_failed();
  void open_destination();
  void open_manifest();
  void open_log();
  void show_help();
  void show_library_help();
  void show_issue_details();
  void invalidate_scan();
  void on_close();
  void scan_finished(const event::ScanDone& done);
  void transfer_finished(const event::TransferDone& done);
  void plugwatch_changed(const core::PresenceReport& report);
  // Transfer side (transfer_workflow.cpp, open_actions.cpp, close_sequence.cpp).
  core::TransferSettings settings_snapshot();
  void start_transfer(std::vector<core::MediaEntry> items, core::TransferSettings settings);
  void open_path(const std::string& path, OpenKind kind);
  void finish_close();
  // Releases everything in order (see close_sequence.cpp) and destroys the window's widgets.
  void destroy();

  // The paths of the widgets the window makes itself, around its panels: for the workflow and the tests.
  struct Widgets {
    std::string sidebar, header_canvas;
    std::string dest_entry, browse_btn;
    std::string tabs, files_tab, options_tab, activity_tab, issues_tab;
    std::string footer, report_btn;
  };
  const Widgets& widgets() const { return w_; }

  // The Tk variables of the window's own inputs (names in ::varnelo).
  static constexpr const char* kDestVar = "dest";
  static constexpr const char* kTypeVar = "type";
  static constexpr const char* kYearVar = "year";
  static constexpr const char* kMonthVar = "month";
  static constexpr const char* kWorkersVar = "workers";
  static constexpr const char* kFlattenVar = "flatten";
  static constexpr const char* kHeicVar = "heic";
  static constexpr const char* kManifestVar = "manifest";

  static constexpr int kDrainIntervalMs = 50;

 private:
  static constexpr const char* kVariables[] = {kDestVar,    kTypeVar, kYearVar, kMonthVar,   kWorkersVar,
                                               kFlattenVar, kHeicVar, kManifestVar};

  // construction.cpp
  static Options checked(Options options);
  void set_icon();
  std::filesystem::path resource_dir() const;
  // layout.cpp
  void build_styles();
  std::string card(const std::string& parent);
  void build_ui();
  // Returns the step labels, which the overview highlights.
  std::vector<std::string> build_sidebar();
  void build_main_column(std::vector<std::string> steps);
  void build_header(const std::string& main);
  void build_destination_card(const std::string& main);
  void build_status_card(const std::string& main);
  void build_notebook(const std::string& main);
  void build_library_page();
  void build_activity_page();
  void build_issues_page();
  void build_footer(const std::string& main);
  void build_options();
  std::string child(const std::string& parent, const std::string& name);
  std::string command(const std::string& name, std::function<void()> fn);
  // transfer_workflow.cpp: enters preparing and starts the run's coordinator thread; when it throws,
  // start_transfer puts the window back as it was
  void start_coordinator(std::vector<core::MediaEntry> items, core::TransferSettings settings);
  // The running job's stop: a scan's stop event is set; a transfer's is set under its handle's lock,
  // and the controller published so far is returned (null: none yet, or a scan) for the caller to stop.
  std::shared_ptr<TransferRun> request_job_stop(core::StopCause cause = core::StopCause::person);
  // close_sequence.cpp: the teardown, run once, by destroy() or else by the destructor; every step
  // runs, and the first error is thrown once they have.
  void release();
  // transfer_workflow.cpp: Stop's path (on_stop, a person's stop) for `cause`
  void stop_job(core::StopCause cause);

  Options options_;
  std::unique_ptr<tk::Interp> interp_;
  std::shared_ptr<tk::Dialogs> dialogs_;
  diagnostics::Logger logger_{"gui"};
  Widgets w_;
  int child_counter_ = 0;  // numbers the cards and lists

  // The window's state (window thread only).
  std::vector<core::MediaEntry> last_scan_items_;
  core::DeviceInfo last_device_info_;
  // The kind of the running or last job (none before the first): what a stop reaches and whether a
  // close waits.
  std::optional<JobKind> job_kind_;
  core::EventPtr scan_stop_;  // the last scan's stop event (a transfer's is its session's)
  bool closing_ = false;
  bool released_ = false;  // release() has run
  WindowState state_ = WindowState::idle;
  std::shared_ptr<EventChannel> events_;
  std::vector<std::pair<std::string, std::string>> inputs_;  // (widget, idle state)
  std::unique_ptr<AppliedControls> controls_;                // the inputs and the report button
  bool device_unavailable_ = false;
  std::int64_t presence_generation_ = 0;
  // The presence monitor and the thumbnail loader call these on their own threads: they only post.
  std::function<void(std::int64_t, std::optional<bool>)> presence_callback_;
  std::function<void(const std::string&, std::shared_ptr<const PreviewPixels>)> thumbnail_callback_;
  // Shared with the transfer thread's success callback, which may outlive the window; after stop() its
  // requests are ignored.
  std::shared_ptr<thumbnails::ThumbnailLoader> thumbnail_loader_;

  // The panels.
  std::unique_ptr<ActivityPage> activity_;
  std::unique_ptr<LibraryPage> library_;
  std::unique_ptr<NeedsAttentionPage> issues_;
  std::unique_ptr<Overview> overview_;
  std::unique_ptr<StatusCard> status_;
  std::unique_ptr<StorageBox> storage_;

  std::unique_ptr<WindowPictures> pictures_;
  std::optional<std::uint64_t> drain_timer_;  // the pending drain's tk::TimerId

  // Transfer side.
  std::unique_ptr<TransferSession> transfer_;  // the running transfer and what the last one left
  bool error_box_open_ = false;
  std::unique_ptr<PresenceMonitor> presence_;
};

}  // namespace gui
