#include "window/open_path.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/environment.h"
#include "core/errors.h"
#include "core/threads.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include "core/posix_io.h"

#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

namespace gui {

std::optional<std::string> open_refusal(const std::string& path, OpenKind kind) {
  std::error_code ec;
  const auto status = path.empty() ? std::filesystem::file_status{} : std::filesystem::status(path, ec);
  if (path.empty() || ec || !std::filesystem::exists(status)) {
    return "This location does not exist yet. Complete a transfer first.";
  }
  if (kind == OpenKind::folder && !std::filesystem::is_directory(status)) {
    return "This location is not a folder, so it was not opened.";
  }
  if (kind == OpenKind::regular_file && !std::filesystem::is_regular_file(status)) {
    return "This location is not a regular file, so it was not opened.";
  }
  return std::nullopt;
}

namespace {

#ifdef _WIN32
class ShellOpener : public Opener {
 public:
  void open(const std::string& target) override {
    const std::wstring wide = std::filesystem::u8path(target).wstring();
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) throw core::OsError(std::system_category().message(static_cast<int>(GetLastError())));
  }
};
#else
class XdgOpener : public Opener {
 public:
  void open(const std::string& target) override {
    // A path beginning with "-" would read as an option.
    const std::string argument = !target.empty() && target[0] == '-' ? "./" + target : target;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    int rc = 0;
    {
      const std::lock_guard<std::mutex> environment(core::environment_mutex());
      rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ);
    }
    if (rc != 0) throw core::OsError("Could not start xdg-open: " + core::errno_text(rc), rc);
    core::start_thread("open-reaper", [pid] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
};
#endif

}  // namespace

std::shared_ptr<Opener> make_system_opener() {
#ifdef _WIN32
  return std::make_shared<ShellOpener>();
#else
  return std::make_shared<XdgOpener>();
#endif
}

}  // namespace gui
