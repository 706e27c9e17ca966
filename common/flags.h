// The command-line syntax of the project's programs: options defined by a table, parsed
// into their values and where each value stands in argv, and the usage text.
//
// Syntax: arguments after the program name are read left to right. "-name value",
// "-name=value", and the same with two dashes; "--" alone, a lone "-", or any argument
// that does not start with a dash ends parsing (no program takes positional
// arguments). -h, -help and their forms are a help request. Names are matched exactly,
// capitals included.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metacached {

// One option of a program: its name, the word the usage text shows for its value, and
// its help text.
struct FlagDefinition {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// An option value inside argv: the argument that holds it, and where in it the value
// starts (after "name=" in "-name=value", 0 in "-name value"). A caller that must
// overwrite a value in place (a password) finds it through this.
struct ValuePosition {
  int arg = 0;
  size_t offset = 0;
};

// An option that was given: its final value, and where each of its values stands in
// argv, in the order given (the last one counts).
struct FlagValue {
  std::string value;
  std::vector<ValuePosition> positions;
};

struct ParsedFlags {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  std::map<std::string, FlagValue, std::less<>> values;  // for run: the options given
  // For error: one of "bad flag syntax: <argument>", "flag provided but not defined:
  // -<name>", "flag needs an argument: -<name>"; without the line break.
  std::string message;
};

// Parses argv[1..argc-1] by the syntax above against `definitions`. Pure: writes
// nothing. The first error or help request ends parsing.
ParsedFlags parseFlags(int argc, const char* const* argv, std::span<const FlagDefinition> definitions);

// The usage text of `definitions` for program name `program`, exactly as written to
// standard error; the options in the table's order (keep tables alphabetical).
std::string usageText(const std::string& program, std::span<const FlagDefinition> definitions);

}  // namespace metacached
