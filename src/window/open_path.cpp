#include "window/open_path.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "core/errors.h"
#include "core/threads.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include "core/child_process.h"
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
    // Started as every child of the program is: nothing of the program's descriptors, the signals it
    // ignores back at their defaults. It gets the person's environment (it opens their application),
    // and is left running when the program exits (it may be that application).
    core::ChildStart start;
    start.program = "xdg-open";
    start.name = "xdg-open";
    start.arguments = {argument};
    start.ends_with_program = false;
    start.start_failure = "Could not start xdg-open";
    const std::shared_ptr<core::ChildProcess> process = core::spawn_child(start).process;
    core::start_thread("open-reaper", [process] {
      while (!process->wait_for(3600)) {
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
