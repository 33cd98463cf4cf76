/*
 * Runs one benchmark command chosen by name and holds the helpers that commands share. Registrar
 * objects fill the command table while static objects are constructed, so it is complete before
 * main looks up argv[1]. The command receives the arguments after its name, reads them with
 * option, flag and positional, and its return value becomes the exit status.
 */
#include "bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

namespace bench {
namespace {
// A function-local static is built on first use, so a Registrar in another source file can
// register before this file's own statics exist.
std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> commands;
  return commands;
}
}  // namespace

Registrar::Registrar(const char* name, Command command) { registry()[name] = std::move(command); }

// The first match wins; a name that stands last has no value after it and gives the fallback.
std::string option(const Args& args, const std::string& name, const std::string& fallback) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) return args[i + 1];
  return fallback;
}

bool flag(const Args& args, const std::string& name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

// Options listed in with_value also swallow the next argument: "--dest d x" gives d and x unless
// "--dest" is listed, then only x.
std::vector<std::string> positional(const Args& args, const std::vector<std::string>& with_value) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--", 0) == 0) {
      for (const auto& w : with_value)
        if (args[i] == w) { ++i; break; }
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  std::vector<std::string> fields;
  // The process name may itself hold spaces or parentheses, so splitting starts after the last
  // ")": "7 (a b) S 1" gives S and 1, making index 0 the state.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::string field;
  for (size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  return fields;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Ten values with p 0.5 give index 5, the sixth smallest; the min keeps p = 1 inside the vector.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace bench

#include "core/errors.h"
#include "device/child_main.h"
#include "photo/decode_child_main.h"

int main(int argc, char** argv) {
  // A device or decode child started from this program must run only its own part.
  if (int code = 0; wirehand::run_device_child_if_requested(argc, argv, &code)) return code;
  if (int code = 0; photo::run_decode_child_if_requested(argc, argv, &code)) return code;
  auto& commands = bench::registry();
  if (argc < 2 || commands.find(argv[1]) == commands.end()) {
    std::fprintf(stderr, "usage: varnelo-bench <command> [options]\ncommands:");
    for (const auto& [name, _] : commands) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  bench::Args args(argv + 2, argv + argc);
  // Whatever a command throws ends it as one line of its own and a failed exit, never as an abort.
  try {
    return commands[argv[1]](args);
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", argv[1], core::error_text(std::current_exception()).c_str());
    return 1;
  }
}
