// varnelo-bench: one program, one subcommand per measurement, each printing one JSON line.
//
// A subcommand lives in its own file and registers itself at static-initialisation time:
//   static bench::Registrar reg("hash", &run_hash);
// Its function receives the arguments after the subcommand name and returns the exit code.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bench {

using Args = std::vector<std::string>;
using Command = std::function<int(const Args&)>;

struct Registrar {
  Registrar(const char* name, Command command);
};

// Value of "--name VALUE" in args, or fallback.
std::string option(const Args& args, const std::string& name, const std::string& fallback = "");
// True when "--name" stands in args.
bool flag(const Args& args, const std::string& name);
// Arguments that are neither options nor option values (options listed in with_value take one value).
std::vector<std::string> positional(const Args& args, const std::vector<std::string>& with_value);
// Seconds on the monotonic clock.
double now_seconds();
// The fields of /proc/PID/stat after the command name (the first is the state, field 3 of stat(5));
// none when the process is gone.
std::vector<std::string> stat_fields(pid_t pid);
// The value at fraction `p` (0 to 1) of `v` sorted, 1 the largest; 0 for none.
double percentile(std::vector<double> v, double p);

}  // namespace bench
