// Where the log may live.
#include <cstdlib>

#include "diagnostics/diagnostics.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace diagnostics {
namespace {

// Treats a variable that is set but empty as unset. Otherwise an empty XDG_STATE_HOME would give
// an empty base, and the log folder would be relative to the working directory.
std::optional<std::string> non_empty(const LogEnvironment& env, const std::string& name) {
  std::optional<std::string> value = env.variable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

#ifdef _WIN32
std::optional<std::string> read_variable(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  // With no buffer, the call returns the size needed including the terminator, so a set but empty
  // variable gives 1 and 0 means the read failed.
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  // The second call returns the length without the terminator, so the resize drops it: for a
  // four-character value n is 5 and the string ends up 4 long.
  value.resize(GetEnvironmentVariableW(wide.c_str(), value.data(), n));
  const std::u8string utf8 = std::filesystem::path(value).u8string();
  return std::string(utf8.begin(), utf8.end());
}

std::optional<std::filesystem::path> home() {
  if (auto profile = read_variable("USERPROFILE"); profile && !profile->empty())
    return std::filesystem::path(std::u8string(profile->begin(), profile->end()));
  auto drive = read_variable("HOMEDRIVE"), rest = read_variable("HOMEPATH");
  // HOMEPATH is required, but a missing HOMEDRIVE just leaves the path without a drive.
  if (!rest) return std::nullopt;
  const std::string joined = drive.value_or("") + *rest;
  return std::filesystem::path(std::u8string(joined.begin(), joined.end()));
}

std::filesystem::path temporary() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  // A result above MAX_PATH + 1 is the size that would have been needed; buf then holds no usable
  // path.
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::current_path();
  return std::filesystem::path(std::wstring(buf, n));
}
#else
std::optional<std::string> read_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> home() {
  if (const char* env_home = std::getenv("HOME"); env_home != nullptr && *env_home != '\0') return env_home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A user without an entry also returns 0, so found must be checked too. pw_dir points into buf,
  // hence the copy into a path before returning.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path temporary() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}
#endif

}  // namespace

std::optional<std::filesystem::path> log_directory(Platform platform, Candidate candidate,
                                                   const LogEnvironment& env) {
  std::filesystem::path base;
  if (candidate == Candidate::temporary) {
    base = env.temporary_folder();
  } else {
    const bool windows = platform == Platform::windows;
    if (auto value = non_empty(env, windows ? "LOCALAPPDATA" : "XDG_STATE_HOME")) {
      base = *value;
    } else {
      std::optional<std::filesystem::path> home_folder = env.home_folder();
      if (!home_folder) return std::nullopt;
      base = windows ? *home_folder / "AppData" / "Local" : *home_folder / ".local" / "state";
    }
  }
  // open_candidate in diagnostics.cpp splits exactly these two components off again to get the
  // base, so their number must match there.
  return base / "Tessalune" / "logs";
}

Platform current_platform() {
#ifdef _WIN32
  return Platform::windows;
#else
  return Platform::posix;
#endif
}

// Passes the functions themselves, uncalled: the temporary candidate never triggers a home folder
// lookup.
LogEnvironment process_environment() { return LogEnvironment{read_variable, home, temporary}; }

}  // namespace diagnostics
