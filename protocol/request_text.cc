// Request texts, written with to_chars: no locale, no allocation beyond the result's.
#include "protocol/request_text.h"

#include <charconv>

namespace metacached::protocol {
namespace {

// Builds request objects by appending to one string: appendHead leaves the object open after "t"
// and "c", the public functions add their optional members, then close it. The type is inserted
// without escaping, so it must need none.
void appendInteger(std::string& out, int64_t n) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void appendHead(std::string& out, std::string_view type, std::string_view command) {
  out.append(R"({"t":")").append(type).append(R"(","c":")").append(command).append("\"");
}

}  // namespace

std::string deleteRequest(std::string_view type, std::span<const int64_t> ids, int64_t site) {
  std::string out;
  out.reserve(32 + ids.size() * 8);
  appendHead(out, type, "d");
  if (ids.size() == 1) {
    out.append(R"(,"i":)");
    appendInteger(out, ids[0]);
  } else {
    out.append(R"(,"ids":[)");
    for (size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out += ',';
      appendInteger(out, ids[i]);
    }
    out += ']';
  }
  // Site 1 is left out, so the decoded Site is then nullopt, not 1.
  if (site != 1) {
    out.append(R"(,"s":)");
    appendInteger(out, site);
  }
  out += '}';
  return out;
}

std::string forgetRequest(std::string_view type, std::optional<int64_t> site) {
  std::string out;
  appendHead(out, type, "f");
  if (site) {
    out.append(R"(,"s":)");
    appendInteger(out, *site);
  }
  out += '}';
  return out;
}

}  // namespace metacached::protocol
