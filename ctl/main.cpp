// metacachedctl: asks a running metacached for its figures, or sends it one request
// (a get, whole objects, a delete, a forget), and shows the state of metacached-follow.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.h"
#include "common/log.h"
#include "ctl/exchange.h"
#include "ctl/follower_state.h"
#include "ctl/json_value.h"
#include "ctl/stats_format.h"
#include "metacached_version.h"
#include "protocol/json_writer.h"
#include "protocol/request.h"

// Kept in the binary, stripped or not, so that the version of an installed metacachedctl can be read.
[[gnu::used]] static constexpr const char* versionIdent = metacachedIdent;

namespace {

using metacached::FlagDefinition;
using metacached::ParsedFlags;

// Both default paths are spelled out again in the flag descriptions below, so a change has to be
// made in both places.
constexpr const char* defaultSocket = "/run/metacached/metacached.sock";
constexpr const char* defaultFollower = "/run/metacached-follow/status";
// Covers a get that waits for its object's load.
constexpr std::chrono::seconds replyLimit{10};

// In alphabetical order of their names, as the usage text lists them.
constexpr FlagDefinition flags[] = {
    {"follower", "string", "Status file of metacached-follow (default /run/metacached-follow/status)"},
    {"sock", "string", "Unix socket path of the daemon (default /run/metacached/metacached.sock)"},
};

// The limit of 1000 IDs is plain text here and in the usage message of objects, while the check
// itself uses protocol::maxObjectIds; the three must agree.
constexpr std::string_view commandsText =
    "Commands:\n"
    "  stats [--json | --prometheus]\n"
    "    \tThe daemon's figures and the follower's state: for a person, as JSON, or in Prometheus's text format\n"
    "  get TYPE ID KEY\n"
    "    \tThe values of meta key KEY of user (TYPE u) or post (TYPE p) ID, as the daemon replies\n"
    "  objects TYPE ID...\n"
    "    \tWhole objects, all their meta, 1 to 1000 IDs\n"
    "  delete TYPE ID\n"
    "    \tMakes the daemon forget one object; its next get loads it afresh\n"
    "  flush TYPE\n"
    "    \tMakes the daemon forget every cached object of the type\n";

std::string usage(const std::string& program) {
  return metacached::usageText(program + " [options] command", flags) + std::string(commandsText);
}

// Being noreturn, it lets callers go on as if their check had passed: main's switch needs no break
// after it, and the type and id lambdas need no value for bad input. Exit status 2 sets a wrong
// command line apart from the 1 of a fatal line.
[[noreturn]] void commandLineError(const std::string& message, const std::string& program) {
  metacached::writeStandardError(message + "\n" + usage(program));
  std::exit(2);
}

void writeOut(std::string_view text) {
  // fwrite may take fewer bytes than asked, so the loop resumes after those already taken. A call
  // that takes none ends it, since repeating it could loop forever.
  for (size_t done = 0; done < text.size();) {
    size_t n = std::fwrite(text.data() + done, 1, text.size() - done, stdout);
    if (n == 0) break;
    done += n;
  }
  std::fflush(stdout);
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The request's reply; a fatal line (exit 1) when the daemon cannot be reached or does not answer.
std::string ask(const std::string& sockpath, const std::string& request) {
  metacached::Result<std::string> reply = metacached::ctl::exchange(sockpath, request, replyLimit);
  if (!reply) metacached::fatalLine(reply.error());
  if (reply->empty()) metacached::fatalLine("unix " + sockpath + ": the daemon closed the connection without a reply");
  return std::move(reply.value());
}

// Unlike ask, this does not stop at the first failure: the trouble is kept in problem, so that the
// human and Prometheus forms can still show the follower's state when the daemon is unreachable.
// Only then does the command end with the fatal line.
int stats(const std::string& sockpath, const std::string& followerPath, std::string_view form) {
  metacached::ctl::FollowerState follower = metacached::ctl::readFollowerState(followerPath, nowSeconds());
  metacached::Result<std::string> reply = metacached::ctl::exchange(sockpath, R"({"c":"s"})", replyLimit);
  std::string problem;
  std::optional<metacached::ctl::JsonValue> parsed;
  if (!reply) {
    problem = reply.error();
  } else if (reply->empty()) {
    problem = "unix " + sockpath + ": the daemon closed the connection without a reply (is it older than stats?)";
  } else if (auto p = metacached::ctl::parseJson(*reply); !p || p->type != metacached::ctl::JsonValue::Type::object) {
    problem = "unix " + sockpath + ": the reply is not a stats object" + (p ? std::string() : ": " + p.error());
  } else {
    // p was declared in the condition above and is still in scope in this branch, where it is
    // known to hold an object.
    parsed = std::move(p.value());
  }
  // Null tells the formatters that there are no figures. The pointer refers into parsed, which
  // therefore has to outlive both calls below.
  const metacached::ctl::JsonValue* figures = parsed ? &*parsed : nullptr;
  if (form == "--json") {
    // This form builds on the raw reply, so it has to stop before *reply is touched when there is
    // none. Standard output then stays empty and a reader never gets half a document.
    if (!problem.empty()) metacached::fatalLine(problem);
    writeOut(metacached::ctl::jsonStats(*reply, follower));
  } else if (form == "--prometheus") {
    // metacached_up 0 is written even then, for a collector that publishes it anyway.
    writeOut(metacached::ctl::prometheusStats(figures, follower));
  } else {
    writeOut(metacached::ctl::humanStats(figures, follower, nowSeconds()));
  }
  // Reached with a problem only by the other two forms, after their output has been written and
  // flushed.
  if (!problem.empty()) metacached::fatalLine(problem);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "metacachedctl";
  auto parsed = metacached::parseFlags(argc, argv, flags);
  switch (parsed.outcome) {
    case ParsedFlags::Outcome::help:
      metacached::writeStandardError(usage(program));
      return 0;
    case ParsedFlags::Outcome::error:
      commandLineError(parsed.message, program);
    case ParsedFlags::Outcome::run:
      break;
  }
  auto value = [&](const char* name, const char* fallback) {
    auto found = parsed.values.find(name);
    return found == parsed.values.end() ? std::string(fallback) : found->second.value;
  };
  std::string sockpath = value("sock", defaultSocket), followerPath = value("follower", defaultFollower);

  // The command follows the last option (and a "--" that ended them).
  int first = 1;
  // The options are grouped by name and one may be given several times, so the highest recorded
  // position is searched for. With the last one at argv[3], first becomes 4; without options it
  // stays 1.
  for (const auto& [name, given] : parsed.values) {
    for (const auto& at : given.positions) first = std::max(first, at.arg + 1);
  }
  if (first < argc && std::string_view(argv[first]) == "--") ++first;
  std::vector<std::string> args(argv + first, argv + argc);
  if (args.empty()) commandLineError("a command is needed", program);
  const std::string& command = args[0];
  auto needs = [&](bool ok, const char* form) {
    if (!ok) commandLineError("usage: " + std::string(form), program);
  };
  // The result is pasted between quotes in the request without escaping, which works because only
  // u and p get through.
  auto type = [&](const std::string& t) {
    if (t != "u" && t != "p") commandLineError("invalid TYPE \"" + t + "\": u (users) or p (posts)", program);
    return t;
  };
  auto id = [&](const std::string& text) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Both tests are needed: ec catches text that does not start with a number or does not fit in
    // 64 signed bits, while end catches leftovers, as in 12x, where 12 was read well.
    if (ec != std::errc() || end != text.data() + text.size()) {
      commandLineError("invalid ID \"" + text + "\": a whole number", program);
    }
    // Writing the number afresh gives a valid JSON literal: 007 is accepted as an argument but
    // JSON allows no leading zeros, so 7 is sent. Negative numbers pass through.
    return std::to_string(n);
  };

  if (command == "stats") {
    needs(args.size() <= 2, "stats [--json | --prometheus]");
    std::string form = args.size() == 2 ? args[1] : "";
    if (!form.empty() && form != "--json" && form != "--prometheus") {
      commandLineError("unknown form of stats \"" + form + "\": --json or --prometheus", program);
    }
    return stats(sockpath, followerPath, form);
  }
  std::string request;
  if (command == "get") {
    needs(args.size() == 4, "get TYPE ID KEY");
    std::string key;
    // KEY is free text, so quotes and backslashes in it must be escaped; the quotes around it come
    // from this call, which is why the request text below adds none.
    metacached::protocol::appendJsonQuoted(args[3], key);
    request = R"({"t":")" + type(args[1]) + R"(","i":)" + id(args[2]) + R"(,"k":)" + key + R"(,"c":"g"})";
  } else if (command == "objects") {
    // The lower bound is tested first because size() is unsigned: with only the command given, 1 -
    // 2 would wrap round to a huge number. The 2 stands for the command and TYPE, so 1002
    // arguments carry 1000 IDs.
    needs(args.size() >= 3 && args.size() - 2 <= metacached::protocol::maxObjectIds,
          "objects TYPE ID... (1 to 1000 IDs)");
    request = R"({"t":")" + type(args[1]) + R"(","c":"m","ids":[)";
    for (size_t i = 2; i < args.size(); ++i) {
      // The IDs start at index 2, so the first one gets no comma before it.
      if (i > 2) request += ',';
      request += id(args[i]);
    }
    request += "]}";
  } else if (command == "delete") {
    needs(args.size() == 3, "delete TYPE ID");
    request = R"({"t":")" + type(args[1]) + R"(","i":)" + id(args[2]) + R"(,"c":"d"})";
  } else if (command == "flush") {
    needs(args.size() == 2, "flush TYPE");
    request = R"({"t":")" + type(args[1]) + R"(","c":"f"})";
  } else {
    commandLineError("unknown command \"" + command + "\"", program);
  }
  writeOut(ask(sockpath, request) + "\n");
  return 0;
}
