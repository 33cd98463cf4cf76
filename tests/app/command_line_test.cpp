#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

using startup::CommandLine;
using startup::parse_command_line;

const std::string kUsage = "usage: varnelo [-h] [--smoke-test]\n";

std::string error_text(const std::string& message) { return kUsage + "varnelo: error: " + message + "\n"; }

TEST(CommandLine, HelpReadsLikeTheStandardParser) {
  EXPECT_EQ(startup::help_text(),
            "usage: varnelo [-h] [--smoke-test]\n"
            "\n"
            "Copy iPhone photos and videos to your computer.\n"
            "\n"
            "options:\n"
            "  -h, --help    show this help message and exit\n"
            "  --smoke-test  Check the packaged runtime and hidden window, then exit\n"
            "                without connecting to a device.\n");
}

TEST(CommandLine, OutcomesCodesAndTexts) {
  struct Case {
    std::vector<std::string> args;
    CommandLine::Outcome outcome;
    bool smoke_test;
    std::string text;  // "help" stands for the whole help text
  };
  using O = CommandLine::Outcome;
  const std::vector<Case> cases = {
      {{}, O::run, false, ""},
      {{"--smoke-test"}, O::run, true, ""},
      {{"--smoke-test", "--smoke-test"}, O::run, true, ""},
      {{"--smo"}, O::run, true, ""},  // a unique prefix
      {{"-h"}, O::help, false, "help"},
      {{"--help"}, O::help, false, "help"},
      {{"--he"}, O::help, false, "help"},
      {{"-hh"}, O::help, false, "help"},
      {{"--bogus", "--help"}, O::help, false, "help"},  // unknown words are reported only at the end
      {{"--help", "--smoke-test=1"}, O::help, false, "help"},
      {{"--bogus"}, O::error, false, error_text("unrecognized arguments: --bogus")},
      {{"--smoke-test", "extra", "-x"}, O::error, false, error_text("unrecognized arguments: extra -x")},
      {{"-"}, O::error, false, error_text("unrecognized arguments: -")},
      {{"---"}, O::error, false, error_text("unrecognized arguments: ---")},
      {{"--", "--smoke-test"}, O::error, false, error_text("unrecognized arguments: -- --smoke-test")},
      {{"--smoke-test=1", "--help"}, O::error, false,
       error_text("argument --smoke-test: ignored explicit argument '1'")},
      {{"--smoke-test="}, O::error, false, error_text("argument --smoke-test: ignored explicit argument ''")},
      {{"-hx"}, O::error, false, error_text("argument -h/--help: ignored explicit argument 'x'")},
      {{"--=x"}, O::error, false, error_text("ambiguous option: --=x could match --help, --smoke-test")},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += "[" + a + "]";
    const CommandLine parsed = parse_command_line(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome) << label;
    EXPECT_EQ(parsed.smoke_test, c.smoke_test) << label;
    EXPECT_EQ(parsed.text, c.text == "help" ? startup::help_text() : c.text) << label;
    EXPECT_EQ(parsed.exit_code(), c.outcome == O::error ? 2 : 0) << label;
  }
}

}  // namespace
