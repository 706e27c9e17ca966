// Objects held in plain containers, as a source for ObjectsEncoder in tests and
// benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace metacached::protocol {

struct PlainObjects {
  // Keys in the order they are to appear, each with its values.
  using Meta = std::vector<std::pair<std::string, std::vector<std::string>>>;
  using Position = std::tuple<size_t, size_t, size_t>;  // object, key, value
  PlainObjects() = default;
  PlainObjects(std::vector<std::pair<int64_t, Meta>> o, std::vector<Position> n = {})
      : objects(std::move(o)), nulls(std::move(n)) {}

  std::vector<std::pair<int64_t, Meta>> objects;
  // The values at these positions stand for SQL NULLs (their strings are empty).
  std::vector<Position> nulls;

  size_t objectCount() const { return objects.size(); }
  int64_t objectId(size_t o) const { return objects[o].first; }
  size_t keyCount(size_t o) const { return objects[o].second.size(); }
  std::string_view key(size_t o, size_t k) const { return objects[o].second[k].first; }
  size_t valueCount(size_t o, size_t k) const { return objects[o].second[k].second.size(); }
  std::string_view value(size_t o, size_t k, size_t v) const { return objects[o].second[k].second[v]; }
  bool valueIsNull(size_t o, size_t k, size_t v) const {
    return std::find(nulls.begin(), nulls.end(), std::tuple(o, k, v)) != nulls.end();
  }
};

}  // namespace metacached::protocol
