// Costs of the wire formats per request. The baselines copy the same bytes with
// std::string and memcpy, so figures read as ratios against them.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "protocol/framer.h"
#include "protocol/json_validator.h"
#include "protocol/objects_reply.h"
#include "protocol/plain_objects.h"
#include "protocol/reply.h"
#include "protocol/request.h"

namespace {

using namespace metacached::protocol;

// Times both directions of the wire format: request text is copied, validated, framed and decoded,
// and value lists and whole objects are encoded into reply bytes. Three builder functions make the
// larger inputs, and each benchmark calls its builder before the timed loop, so that building them
// is not measured. Results go to DoNotOptimize, without which the compiler could drop work that
// nobody reads. The benchmarks share this constant and the builders but no mutable state, so they
// can run in any order or alone.
constexpr std::string_view typicalRequest = R"({"t":"u","i":1234567,"k":"wp_capabilities","c":"g"})";

std::string escapedKeyRequest() {
  // 200 bytes of key text, 14 units of 14 bytes (four escapes each) and 4 plain bytes.
  std::string key;
  // The raw literal keeps the backslashes, so the escapes reach the decoder as text. A unit is 2
  // plain bytes plus escapes of 2, 2, 6 and 2 bytes.
  for (int i = 0; i < 14; ++i) key += R"(ab\"\\\u00e9\n)";
  key += "abcd";
  return R"({"t":"p","i":99,"k":")" + key + R"(","c":"g"})";
}

void BM_BaselineCopyTypicalRequest(benchmark::State& state) {
  for (auto _ : state) {
    // The request is 51 bytes, more than the inline buffer of the common standard libraries holds,
    // so the copy includes a heap allocation.
    std::string copy(typicalRequest);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_BaselineCopyTypicalRequest);

void BM_DecodeTypicalRequest(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh command each time keeps a previous result, or a buffer it had already grown, from
    // making later iterations cheaper.
    cachecommand command;
    benchmark::DoNotOptimize(decodeRequest(typicalRequest, command).ok());
    benchmark::DoNotOptimize(command.ObjectId);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * typicalRequest.size()));
}
BENCHMARK(BM_DecodeTypicalRequest);

// The first of the two decoding passes alone.
void BM_ValidateTypicalRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(validateJson(typicalRequest).ok());
}
BENCHMARK(BM_ValidateTypicalRequest);

void BM_DecodeEscapedKeyRequest(benchmark::State& state) {
  std::string request = escapedKeyRequest();
  cachecommand check;
  // Checked once before timing, because a rejected request would otherwise be reported as a fast
  // decode. After SkipWithError the loop below runs no iterations.
  if (!decodeRequest(request, check).ok()) state.SkipWithError("the benchmark request does not decode");
  for (auto _ : state) {
    cachecommand command;
    benchmark::DoNotOptimize(decodeRequest(request, command).ok());
    benchmark::DoNotOptimize(command.Key.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_DecodeEscapedKeyRequest);

void BM_FrameTypicalRequest(benchmark::State& state) {
  for (auto _ : state) {
    // The framer is built anew for each request, so its construction is part of the figure, and
    // the request arrives in a single feed.
    RequestFramer framer;
    benchmark::DoNotOptimize(framer.feed(typicalRequest));
  }
}
BENCHMARK(BM_FrameTypicalRequest);

std::vector<std::string> values40(size_t count) {
  std::vector<std::string> values;
  for (size_t i = 0; i < count; ++i) values.push_back("value " + std::to_string(i) + " it's " + std::string(40, 'v'));
  // The text is longer than 40 bytes before the cut (53 for a one-digit index), so resize only
  // truncates and never pads. BM_BaselineCopyValues relies on the exact length for its buffer
  // size.
  for (std::string& value : values) value.resize(40);
  return values;
}

void BM_BaselineCopyValues(benchmark::State& state) {
  std::vector<std::string> values = values40(static_cast<size_t>(state.range(0)));
  std::string buffer(values.size() * 40, '\0');
  for (auto _ : state) {
    char* out = buffer.data();
    // memcpy returns its destination, so adding the value's size gives the place for the next
    // value.
    for (const std::string& value : values) out = static_cast<char*>(std::memcpy(out, value.data(), value.size())) + value.size();
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_BaselineCopyValues)->Arg(1)->Arg(10)->Arg(100);

void BM_EncodeValues(benchmark::State& state) {
  std::vector<std::string> values = values40(static_cast<size_t>(state.range(0)));
  std::string buffer(encodedSize(values), '\0');
  for (auto _ : state) {
    // Sizing is timed together with encoding, as a caller must know the size before providing a
    // buffer. The allocation of the buffer stays outside the loop.
    size_t size = encodedSize(values);
    benchmark::DoNotOptimize(encodeValueList(values, buffer.data()));
    benchmark::DoNotOptimize(size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_EncodeValues)->Arg(1)->Arg(10)->Arg(100);

void BM_EncodeValuesToString(benchmark::State& state) {
  std::vector<std::string> values = values40(static_cast<size_t>(state.range(0)));
  // Here the result is also created and destroyed in each iteration, unlike in BM_EncodeValues,
  // which reuses one buffer.
  for (auto _ : state) benchmark::DoNotOptimize(encodeValueList(values).data());
}
BENCHMARK(BM_EncodeValuesToString)->Arg(1)->Arg(10)->Arg(100);

// A reply of whole objects shaped like WordPress posts: 50 objects of 30 keys, ten of
// them with several values, of 10 to 60 bytes each (about 120 KB in all). The baseline
// copies the same value bytes and nothing else.
PlainObjects posts50() {
  PlainObjects posts;
  for (int64_t id = 100; id < 150; ++id) {
    PlainObjects::Meta meta;
    for (int k = 0; k < 30; ++k) {
      std::vector<std::string> values;
      // Keys 0, 3, 6 and so on to 27 get four values and the other twenty get one, which makes 60
      // values per object.
      for (int v = 0; v < (k % 3 == 0 ? 4 : 1); ++v) {
        // Lengths run from 10 to 59: for k = 9 the sum starts at 63, giving 23, 24, 25 and 26
        // bytes.
        values.push_back(std::string(static_cast<size_t>(10 + (k * 7 + v) % 50), 'v'));
      }
      // Every fifth key is a bare number such as "5", the rest look like "field_7", so both kinds
      // of key are encoded.
      meta.emplace_back(k % 5 == 0 ? std::to_string(k) : "field_" + std::to_string(k), std::move(values));
    }
    posts.objects.emplace_back(id, std::move(meta));
  }
  return posts;
}

void BM_BaselineCopyObjects(benchmark::State& state) {
  PlainObjects posts = posts50();
  std::string buffer(encodeObjects(posts).size(), '\0');
  for (auto _ : state) {
    char* out = buffer.data();
    for (const auto& [id, meta] : posts.objects) {
      for (const auto& [key, values] : meta) {
        for (const std::string& value : values) out = static_cast<char*>(std::memcpy(out, value.data(), value.size())) + value.size();
      }
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_BaselineCopyObjects);

void BM_EncodeObjects(benchmark::State& state) {
  PlainObjects posts = posts50();
  std::string buffer(256 << 10, '\0');
  size_t size = 0;
  for (auto _ : state) {
    ObjectsEncoder encoder(posts);
    // Fill is called once per encoder, so the buffer of 262144 bytes has to hold the whole reply
    // for the figure to cover it.
    size = encoder.fill(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeObjects);

}  // namespace

BENCHMARK_MAIN();
