#include "database/duration.h"

#include <array>
#include <utility>

#include "database/percent.h"

namespace metacached::database {

namespace {

constexpr uint64_t durationLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

// "µs" is written with the micro sign U+00B5 and with the Greek mu U+03BC.
constexpr std::array<Unit, 8> units{{
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},
    {"\xCE\xBCs", 1000},
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) { return Error{"time: invalid duration " + quoteForError(text)}; }

}  // namespace

Result<int64_t> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid(text);

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid(text);

    // Whole part; more than 2^63 is too large in any unit.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > durationLimit / 10) return invalid(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > durationLimit) return invalid(text);
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction; digits past what 63 bits can hold are dropped, as they cannot count.
    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (fraction > (durationLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > durationLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = i > 0;
      s.remove_prefix(i);
    }
    if (!hasWhole && !hasFraction) return invalid(text);

    size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
    if (unitEnd == 0) return Error{"time: missing unit in duration " + quoteForError(text)};
    std::string_view unitName = s.substr(0, unitEnd);
    s.remove_prefix(unitEnd);
    const Unit* unit = nullptr;
    for (const Unit& u : units) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return Error{"time: unknown unit " + quoteForError(unitName) + " in duration " + quoteForError(text)};
    }

    if (whole > durationLimit / unit->nanoseconds) return invalid(text);
    uint64_t value = whole * unit->nanoseconds;
    if (fraction > 0) {
      // A double carries the fraction's 63 bits closely enough: the part it adds is below
      // one unit, and the sum is checked against the limit afterwards.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanoseconds) / scale));
      if (value > durationLimit) return invalid(text);
    }
    total += value;
    if (total > durationLimit) return invalid(text);
  }
  if (negative) return static_cast<int64_t>(0 - total);  // two's complement: 2^63 gives the minimum
  if (total > durationLimit - 1) return invalid(text);
  return static_cast<int64_t>(total);
}

std::string formatDuration(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0";
  bool negative = nanoseconds < 0;
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  static constexpr std::array<std::pair<std::string_view, uint64_t>, 6> writtenUnits{{
      {"h", 3600ull * 1000000000}, {"m", 60ull * 1000000000}, {"s", 1000000000}, {"ms", 1000000},
      {"us", 1000}, {"ns", 1},
  }};
  for (const auto& [name, size] : writtenUnits) {
    if (magnitude % size == 0) {
      std::string out = negative ? "-" : "";
      out += std::to_string(magnitude / size);
      out += name;
      return out;
    }
  }
  return {};  // unreachable: every magnitude is a whole number of nanoseconds
}

}  // namespace metacached::database
