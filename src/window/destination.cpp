// The default destination folder.
#include "window/destination.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace gui {

// Each matching line overwrites the value and only the last is judged, after the loop, so an
// unusable last line gives the fallback even if an earlier one was good.
std::filesystem::path pictures_folder(const std::filesystem::path& home, const std::optional<std::string>& user_dirs) {
  const std::filesystem::path fallback = home / "Pictures";
  if (!user_dirs) return fallback;
  std::istringstream lines(*user_dirs);
  std::string line;
  std::optional<std::string> value;
  while (std::getline(lines, line)) {
    const std::string key = "XDG_PICTURES_DIR=";
    size_t start = line.find_first_not_of(" \t");
    // Only leading blanks are skipped, so a line commented out with # does not match.
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string v = line.substr(start + key.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
    // The size test keeps a lone quote from being taken as both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value = v;
  }
  if (!value) return fallback;
  std::filesystem::path dir;
  if (value->rfind("$HOME", 0) == 0) {
    // Leading slashes must go, because joining home with an absolute path would discard home.
    // "$HOME/Photos" leaves "Photos" and gives home / "Photos"; a bare "$HOME" gives home itself.
    std::string rest = value->substr(5);
    while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    dir = rest.empty() ? home : home / rest;
  } else if (!value->empty() && value->front() == '/') {
    dir = *value;
  } else {
    return fallback;
  }
  return dir;
}

std::filesystem::path default_destination() {
  std::filesystem::path home;
  if (const char* h = ::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  } else {
    home = "/";
  }
  std::filesystem::path config;
  if (const char* x = ::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    config = x;
  } else {
    config = home / ".config";
  }
  // Stays empty when the file cannot be opened, which makes pictures_folder return its fallback.
  std::optional<std::string> text;
  std::ifstream in(config / "user-dirs.dirs");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  return pictures_folder(home, text) / "Varnelo";
}

}  // namespace gui
