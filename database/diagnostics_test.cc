// The layout of the client's diagnostic lines.
#include "database/diagnostics.h"

#include <gtest/gtest.h>

#include <cctype>

namespace metacached::database {
namespace {

// True when `text` matches `pattern`, where '9' stands for any digit.
bool matchesDigits(std::string_view text, std::string_view pattern) {
  // Equal lengths are checked first, so that indexing `pattern` with a position of `text` stays in
  // range.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

TEST(ClientDiagnostic, LineLayout) {
  std::string line = formatClientDiagnostic(std::time(nullptr), "/src/database/connection.cc", 123, "lost");
  EXPECT_TRUE(matchesDigits(line, "[mysql] 9999/99/99 99:99:99 connection.cc:123: lost\n")) << line;
  // A message that brings its own newline must not get a second one.
  EXPECT_EQ(formatClientDiagnostic(0, "a.cc", 1, "ends\n").find("ends\n\n"), std::string::npos);
}

TEST(ClientDiagnostic, ErrorsThatBreakAConnection) {
  for (unsigned e : {2006u, 2013u, 2027u, 2055u, 1927u, 1053u}) EXPECT_TRUE(breaksConnection(e)) << e;
  // 1064, 1045 and 1146 are answers from a working server; 2002 is a failed connect, so no
  // established connection exists to break.
  for (unsigned e : {0u, 1064u, 1045u, 1146u, 2002u}) EXPECT_FALSE(breaksConnection(e)) << e;
}

}  // namespace
}  // namespace metacached::database
