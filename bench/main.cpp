#include "bench.h"

#include <chrono>
#include <cstdio>
#include <map>

namespace bench {
namespace {
std::map<std::string, Command>& registry() {
  static std::map<std::string, Command> commands;
  return commands;
}
}  // namespace

Registrar::Registrar(const char* name, Command command) { registry()[name] = std::move(command); }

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
