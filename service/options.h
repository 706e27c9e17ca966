// The command line: the daemon's options, their syntax, the usage text and the
// outcomes; the same syntax for any set of options (metacached-follow uses it too).
//
// Syntax: arguments after the program name are read left to right. "-name value",
// "-name=value", and the same with two dashes; "--" alone, a lone "-", or any argument
// that does not start with a dash ends parsing (the service takes no positional
// arguments). -h, -help and their forms are a help request.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace metacached::service {

// An option value inside argv: the argument that holds it, and where in it the value
// starts (after "name=" in "-name=value", 0 in "-name value").
struct ValuePosition {
  int arg = 0;
  size_t offset = 0;
};

struct Options {
  std::string dsn;       // -dsn: database connection string
  std::string sockpath;  // -sock: Unix socket path
  size_t maxMemory = 0;  // -max-memory: bytes the caches may hold together; 0: no bound
  // Where each -dsn value stands, in the order given (the last one counts): every one
  // of them may hold a password that start-up overwrites.
  std::vector<ValuePosition> dsnValues;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  Options options;      // for run
  std::string message;  // for error: the message line, without the line break
};

// A size: a whole number of bytes with an optional K, M or G (binary units: 1024,
// 1024^2, 1024^3), such as 256M or 1048576; nothing else (no sign, no blanks, no
// fraction, nothing that overflows). Empty when `text` is not one.
std::optional<size_t> parseSize(std::string_view text);

// Parses argv[1..argc-1]. Pure: writes nothing.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// The usage text for program name `program`, exactly as written to standard error.
std::string usageText(const std::string& program);

// One option of a program: its name, the word the usage text shows for its value, and
// its help text.
struct FlagDefinition {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// An option that was given: its final value, and where each of its values stands in
// argv, in the order given (the last one counts).
struct FlagValue {
  std::string value;
  std::vector<ValuePosition> positions;
};

struct ParsedFlags {
  ParsedCommandLine::Outcome outcome = ParsedCommandLine::Outcome::run;
  std::map<std::string, FlagValue, std::less<>> values;  // for run: the options given
  std::string message;                                     // for error
};

// Parses argv[1..argc-1] by the syntax above against `definitions`, which must be in
// alphabetical order of their names. Pure: writes nothing.
ParsedFlags parseFlags(int argc, const char* const* argv, std::span<const FlagDefinition> definitions);

// The usage text of `definitions` for program name `program`.
std::string usageText(const std::string& program, std::span<const FlagDefinition> definitions);

// Overwrites the password of the connection string `text` (`size` bytes) with 'x'
// bytes, in place, so that the command line no longer shows it.
void scrubPassword(char* text, size_t size);

}  // namespace metacached::service
