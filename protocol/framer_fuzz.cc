// Fuzz target for RequestFramer: the verdict must not depend on how the bytes are split
// into reads, and it must agree with decodeRequest where they share ground.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "protocol/framer.h"
#include "protocol/json_validator.h"
#include "protocol/request.h"

namespace {

using metacached::protocol::RequestFramer;
using Verdict = RequestFramer::Verdict;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
  }
}

struct Outcome {
  Verdict verdict;
  size_t chunkStart, chunkEnd;  // the chunk that decided the verdict (the whole input if none did)
};

// Feeds `bytes` in chunks of 1 to 16 bytes whose lengths come from `seed` (all at once
// when `seed` is empty), each chunk a view of its own bytes alone.
Outcome frame(std::string_view bytes, std::string_view seed) {
  RequestFramer framer;
  size_t pos = 0, turn = 0;
  while (pos < bytes.size()) {
    size_t chunk = seed.empty() ? bytes.size() : 1 + static_cast<unsigned char>(seed[turn++ % seed.size()]) % 16;
    chunk = std::min(chunk, bytes.size() - pos);
    Verdict verdict = framer.feed(bytes.substr(pos, chunk));
    if (verdict != Verdict::needMore) {
      check(framer.feed("{}") == verdict, "a verdict other than needMore stays");
      return {verdict, pos, pos + chunk};
    }
    pos += chunk;
  }
  return {framer.verdict(), 0, bytes.size()};
}

// The number of bytes after which the verdict first changes from needMore.
size_t firstDecisiveByte(std::string_view bytes) {
  RequestFramer framer;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (framer.feed(bytes.substr(i, 1)) != Verdict::needMore) return i + 1;
  return bytes.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte, when there are several, picks the split of the rest into reads.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::string_view seed = size > 1 ? all.substr(0, 1) : std::string_view();
  std::string_view input = size > 1 ? all.substr(1) : all;

  Outcome whole = frame(input, {});
  Outcome split = frame(input, seed);
  check(whole.verdict == split.verdict, "the verdict does not depend on the split into reads");
  size_t decisive = firstDecisiveByte(input);
  if (split.verdict != Verdict::needMore)
    check(split.chunkStart < decisive && decisive <= split.chunkEnd, "the verdict comes with the chunk that decides it");

  size_t first = input.find_first_not_of(" \t\n\r");
  bool valid = metacached::protocol::validateJson(input).ok();
  if (valid && input[first] == '{') {
    size_t closing = input.find_last_not_of(" \t\n\r") + 1;
    check(whole.verdict == Verdict::complete, "a valid object is complete");
    check(decisive == closing, "a valid object completes at its closing brace");
  } else if (valid) {
    check(whole.verdict == Verdict::notAnObject, "a valid document that is not an object is refused at once");
  }
  if (whole.verdict == Verdict::notAnObject) {
    metacached::protocol::cachecommand command;
    (void)metacached::protocol::decodeRequest(input, command);
    check(command == metacached::protocol::cachecommand{}, "a request that is not an object decodes to nothing");
    check(decisive == first + 1, "a request that is not an object is refused at its first byte");
  }
  return 0;
}
