// Request texts: each decodes to the request it stands for.
#include "protocol/request_text.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json_validator.h"
#include "protocol/request.h"

namespace metacached::protocol {
namespace {

// Passes the texts of deleteRequest and forgetRequest through decodeRequest and compares whole
// records, so a member that should not be there fails as well as a wrong one. The two comparisons
// at the end fix the exact text, which decoding alone would not, since it accepts other member
// orders and spacing.
TEST(RequestText, DecodesToWhatItAsks) {
  constexpr int64_t low = std::numeric_limits<int64_t>::min(), high = std::numeric_limits<int64_t>::max();
  // The largest list allowed, filled with the longest IDs.
  std::vector<int64_t> most(maxObjectIds, low);
  const struct {
    std::string text;
    cachecommand expected;
  } cases[] = {
      {deleteRequest("p", std::vector<int64_t>{12}), {"p", 12, "", "d"}},
      {deleteRequest("u", std::vector<int64_t>{low, 0, high}), {"u", 0, "", "d", {low, 0, high}}},
      {deleteRequest("p", std::vector<int64_t>{5}, 3), {"p", 5, "", "d", {}, false, 3}},
      {deleteRequest("p", std::vector<int64_t>{5, 6}, 2), {"p", 0, "", "d", {5, 6}, false, 2}},
      {deleteRequest("p", most), {"p", 0, "", "d", most}},
      {forgetRequest("u"), {"u", 0, "", "f"}},
      {forgetRequest("p", 4), {"p", 0, "", "f", {}, false, 4}},
  };
  for (const auto& c : cases) {
    cachecommand decoded;
    // An ok Status also proves that no value was skipped as unfit.
    EXPECT_TRUE(decodeRequest(c.text, decoded).ok()) << c.text;
    EXPECT_EQ(decoded, c.expected) << c.text;
  }
  EXPECT_EQ(deleteRequest("p", std::vector<int64_t>{12}), R"({"t":"p","c":"d","i":12})");
  EXPECT_EQ(forgetRequest("p"), R"({"t":"p","c":"f"})");
}

}  // namespace
}  // namespace metacached::protocol
