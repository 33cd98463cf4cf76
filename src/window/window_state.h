// The window's typed words: its state, the kind of job it runs and the tag of an Activity line, each
// with its one name table. The names are what the diagnostic log, the Activity page's text tags and
// the tests read. Header-only and Tk-free, so start-up and the pure pieces use them without the window.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace diagnostics {
enum class Level : int;
}

namespace gui {

enum class WindowState { idle, scanning, preparing, copying, paused, stopping, complete };
enum class JobKind { scan, transfer };
enum class ActivityTag { info, good, warn, err };

inline constexpr std::array<std::string_view, 7> kWindowStateNames = {"idle",   "scanning", "preparing", "copying",
                                                                      "paused", "stopping", "complete"};
inline constexpr std::array<std::string_view, 2> kJobKindNames = {"scan", "transfer"};
inline constexpr std::array<std::string_view, 4> kActivityTagNames = {"info", "good", "warn", "err"};

inline constexpr std::array<WindowState, 7> kWindowStates = {WindowState::idle,     WindowState::scanning,
                                                            WindowState::preparing, WindowState::copying,
                                                            WindowState::paused,   WindowState::stopping,
                                                            WindowState::complete};
inline constexpr std::array<ActivityTag, 4> kActivityTags = {ActivityTag::info, ActivityTag::good, ActivityTag::warn,
                                                             ActivityTag::err};

constexpr std::string_view name_of(WindowState s) { return kWindowStateNames[static_cast<std::size_t>(s)]; }
constexpr std::string_view name_of(JobKind k) { return kJobKindNames[static_cast<std::size_t>(k)]; }
constexpr std::string_view name_of(ActivityTag t) { return kActivityTagNames[static_cast<std::size_t>(t)]; }

// True while a job owns the window: scanning, preparing, copying, paused, stopping.
constexpr bool is_busy(WindowState s) {
  return s == WindowState::scanning || s == WindowState::preparing || s == WindowState::copying ||
         s == WindowState::paused || s == WindowState::stopping;
}
// True while a transfer copies or is paused: its progress and figures are shown.
constexpr bool is_running(WindowState s) { return s == WindowState::copying || s == WindowState::paused; }

// The diagnostic log's level of an Activity line: err → error, warn → warning, else info.
diagnostics::Level level_of(ActivityTag tag);

}  // namespace gui
