#include "app/command_line.h"

#include <algorithm>
#include <optional>
#include <sstream>

namespace startup {
namespace {

enum class Option { help, smoke_test };

struct OptionSpec {
  Option option;
  std::vector<std::string> names;  // as the error line lists them, joined by "/"
  std::string help;
};

const std::vector<OptionSpec>& options() {
  static const std::vector<OptionSpec> specs = {
      {Option::help, {"-h", "--help"}, "show this help message and exit"},
      {Option::smoke_test, {"--smoke-test"}, kSmokeTestHelp},
  };
  return specs;
}

std::string joined_names(const OptionSpec& spec, const std::string& separator) {
  std::string out;
  for (const std::string& name : spec.names) out += (out.empty() ? "" : separator) + name;
  return out;
}

// Words of `text` on lines of at most `width` characters.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  std::istringstream words(text);
  std::string word, line;
  while (words >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

CommandLine error(const std::string& message) {
  CommandLine result;
  result.outcome = CommandLine::Outcome::error;
  result.text = usage_text() + kProgramName + ": error: " + message + "\n";
  return result;
}

// The options a name stands for: the exact match, else every long option it is a prefix of.
std::vector<const OptionSpec*> matches(const std::string& name) {
  for (const OptionSpec& spec : options())
    for (const std::string& candidate : spec.names)
      if (candidate == name) return {&spec};
  std::vector<const OptionSpec*> found;
  if (name.size() < 2 || name.compare(0, 2, "--") != 0) return found;
  for (const OptionSpec& spec : options())
    for (const std::string& candidate : spec.names)
      if (candidate.size() > 2 && candidate.compare(0, 2, "--") == 0 && candidate.compare(0, name.size(), name) == 0) {
        found.push_back(&spec);
        break;
      }
  return found;
}

std::string ignored_argument(const OptionSpec& spec, const std::string& value) {
  return "argument " + joined_names(spec, "/") + ": ignored explicit argument '" + value + "'";
}

}  // namespace

std::string usage_text() { return std::string("usage: ") + kProgramName + " [-h] [--smoke-test]\n"; }

std::string help_text() {
  // Option names in a column of 2 + 12 characters, their help from column 16, lines up to 78 characters.
  constexpr size_t kHelpColumn = 16;
  constexpr size_t kLineWidth = 78;
  std::string out = usage_text() + "\n" + kDescription + "\n\noptions:\n";
  for (const OptionSpec& spec : options()) {
    std::string names = "  " + joined_names(spec, ", ");
    names.resize(std::max(names.size() + 2, kHelpColumn), ' ');
    const std::vector<std::string> lines = wrap(spec.help, kLineWidth - kHelpColumn);
    for (size_t i = 0; i < lines.size(); ++i)
      out += (i == 0 ? names : std::string(kHelpColumn, ' ')) + lines[i] + "\n";
  }
  return out;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine result;
  std::vector<std::string> unrecognized;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      // Everything after it is positional, and this program takes no positional arguments.
      unrecognized.insert(unrecognized.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      unrecognized.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (arg[1] != '-' && arg.size() > 2) {
      // A run of short flags such as "-hh". Only -h exists, so whatever follows the h's is an argument
      // given to a flag that takes none.
      name = arg.substr(0, 2);
      if (const size_t rest = arg.find_first_not_of(arg[1], 2); rest != std::string::npos) value = arg.substr(rest);
    }
    const std::vector<const OptionSpec*> found = matches(name);
    if (found.size() > 1) {
      std::string names;
      for (const OptionSpec* spec : found) names += (names.empty() ? "" : ", ") + spec->names.back();
      return error("ambiguous option: " + arg + " could match " + names);
    }
    if (found.empty()) {
      unrecognized.push_back(arg);
      continue;
    }
    const OptionSpec& spec = *found.front();
    if (value) return error(ignored_argument(spec, *value));
    if (spec.option == Option::help) {
      result.outcome = CommandLine::Outcome::help;
      result.text = help_text();
      return result;
    }
    result.smoke_test = true;
  }
  if (!unrecognized.empty()) {
    std::string words;
    for (const std::string& word : unrecognized) words += (words.empty() ? "" : " ") + word;
    return error("unrecognized arguments: " + words);
  }
  return result;
}

}  // namespace startup
