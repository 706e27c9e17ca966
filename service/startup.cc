// Start-up.
#include "service/startup.h"

#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/no_destructor.h"
#include "database/dsn.h"
#include "database/handle.h"
#include "service/options.h"

namespace metacached::service {

// Turns the command line into four process-wide settings and a pinged database handle, ending the
// process itself when a step fails. The settings are copied before the passwords in argv are
// overwritten. The handle is published in database::db last, so code that finds it set has a
// handle that passed its ping.
std::string dsn;
std::string sockpath;
std::string prefix;
size_t maxMemory = 0;

void startUp(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "metacached";
  ParsedCommandLine parsed = parseCommandLine(argc, argv);
  switch (parsed.outcome) {
    case ParsedCommandLine::Outcome::help:
      writeStandardError(usageText(program));
      std::exit(0);
    case ParsedCommandLine::Outcome::error:
      writeStandardError(parsed.message + "\n" + usageText(program));
      std::exit(2);
    case ParsedCommandLine::Outcome::run:
      break;
  }
  dsn = parsed.options.dsn;
  sockpath = parsed.options.sockpath;
  prefix = parsed.options.prefix;
  maxMemory = parsed.options.maxMemory;
  // The overwriting is done in place, so it has to follow the copy into dsn above. In -dsn=X the
  // value begins 5 bytes into its argument.
  for (const ValuePosition& at : parsed.options.dsnValues) {
    char* value = argv[at.arg] + at.offset;
    database::scrubPassword(value, std::strlen(value));
  }

  auto opened = database::Handle::open("mysql", dsn);
  if (!opened) fatalLine("open database: " + opened.error());
  // The handle lives as long as the process; tasks may use it while the process exits.
  static NoDestructor<std::unique_ptr<database::Handle>> handle(std::move(opened.value()));
  if (Status checked = (*handle)->ping(); !checked) fatalLine("check database: " + checked.error());
  database::db = handle->get();
}

}  // namespace metacached::service
