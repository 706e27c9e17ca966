// The command line: the two options, their syntax, the usage text and the outcomes.
//
// Syntax: arguments after the program name are read left to right. "-name value",
// "-name=value", and the same with two dashes; "--" alone, a lone "-", or any argument
// that does not start with a dash ends parsing (the service takes no positional
// arguments). -h, -help and their forms are a help request.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace metacached::service {

struct Options {
  std::string dsn;       // -dsn: database connection string
  std::string sockpath;  // -sock: Unix socket path
  // For each option, the index in argv of the argument that holds its final value,
  // and the offset of the value inside it; -1 when the option was not given.
  int dsnArg = -1;
  size_t dsnOffset = 0;
};

struct ParsedCommandLine {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  Options options;      // for run
  std::string message;  // for error: the message line, without the line break
};

// Parses argv[1..argc-1]. Pure: writes nothing.
ParsedCommandLine parseCommandLine(int argc, const char* const* argv);

// The usage text for program name `program`, exactly as written to standard error.
std::string usageText(const std::string& program);

// Overwrites the password of the connection string `text` (`size` bytes) with 'x'
// bytes, in place, so that the command line no longer shows it.
void scrubPassword(char* text, size_t size);

}  // namespace metacached::service
