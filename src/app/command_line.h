// The program's command line: the flag --smoke-test and the standard -h/--help, parsed the way Python's
// argparse parses them (long options may be shortened to any unique prefix; "--" ends the options; an
// argument that is no option is unrecognized), with its usage, help and error texts.
//
// Pure: parse_command_line() writes nothing and exits nothing; the caller prints `text` to the stream
// the outcome names and ends with its exit code.
#pragma once

#include <string>
#include <vector>

namespace startup {

inline constexpr const char* kProgramName = "varnelo";
inline constexpr const char* kDescription = "Copy iPhone photos and videos to your computer.";
inline constexpr const char* kSmokeTestHelp =
    "Check the packaged runtime and hidden window, then exit without connecting to a device.";

struct CommandLine {
  enum class Outcome {
    run,    // go on; smoke_test holds the flag
    help,   // print text to standard output and end with 0
    error,  // print text to standard error and end with 2
  };
  Outcome outcome = Outcome::run;
  bool smoke_test = false;
  std::string text;  // the help or the usage and error lines, each with its line end

  int exit_code() const { return outcome == Outcome::error ? 2 : 0; }
};

// "usage: varnelo [-h] [--smoke-test]\n"
std::string usage_text();
// The usage, the description and the options with their help texts, laid out for 80 columns.
std::string help_text();

// args: the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

}  // namespace startup
