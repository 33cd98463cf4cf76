// Opening a folder, a file or a web address with the person's default application.
//
// Only what the caller expects is handed over: "Open folder ↗" opens a folder and nothing else, the
// report and log buttons a regular file, so text typed into the destination entry never launches a
// program or a .desktop file. On Linux the opener starts xdg-open with an argument vector (no shell)
// and reaps it on a thread of its own, so the window never waits for it.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace gui {

enum class OpenKind { folder, regular_file };

// Why `path` must not be opened as `kind`, or nothing when it may. Links are followed.
std::optional<std::string> open_refusal(const std::string& path, OpenKind kind);

class Opener {
 public:
  virtual ~Opener() = default;
  // Hands `target` (a path or an address) to the system's opener and returns without waiting.
  // Throws core::OsError with the system's message when it cannot be started.
  virtual void open(const std::string& target) = 0;
};

// xdg-open (found on PATH) on Linux; the shell's open action on Windows.
std::shared_ptr<Opener> make_system_opener();

}  // namespace gui
