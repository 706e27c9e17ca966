// Objects held in plain containers, as a source for ObjectsEncoder in tests and
// benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metacached::protocol {

struct PlainObjects {
  // Keys in the order they are to appear, each with its values.
  using Meta = std::vector<std::pair<std::string, std::vector<std::string>>>;
  std::vector<std::pair<int64_t, Meta>> objects;

  size_t objectCount() const { return objects.size(); }
  int64_t objectId(size_t o) const { return objects[o].first; }
  size_t keyCount(size_t o) const { return objects[o].second.size(); }
  std::string_view key(size_t o, size_t k) const { return objects[o].second[k].first; }
  size_t valueCount(size_t o, size_t k) const { return objects[o].second[k].second.size(); }
  std::string_view value(size_t o, size_t k, size_t v) const { return objects[o].second[k].second[v]; }
};

}  // namespace metacached::protocol
