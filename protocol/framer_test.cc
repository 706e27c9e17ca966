// Request framing: when the bytes received so far hold one request.
#include "protocol/framer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/request.h"

namespace metacached::protocol {
namespace {

using Verdict = RequestFramer::Verdict;

// Feeds `bytes` in chunks of `chunk` bytes; gives the verdict and the bytes fed by then.
std::pair<Verdict, size_t> feedInChunks(std::string_view bytes, size_t chunk) {
  RequestFramer framer;
  Verdict verdict = Verdict::needMore;
  size_t fed = 0;
  while (fed < bytes.size() && verdict == Verdict::needMore) {
    std::string_view piece = bytes.substr(fed, chunk);
    verdict = framer.feed(piece);
    fed += piece.size();
  }
  return {verdict, fed};
}

TEST(FramerTest, CompleteAtTheClosingBraceWhateverTheSplit) {
  const std::string requests[] = {
      R"({"t":"u","i":42,"k":"colour","c":"g"})",
      R"( {"k":"} ] { [ \" \\","x":[{"a":"\\\""},[]],"c":"g"})",
      "\n\t{}",
  };
  for (const std::string& request : requests) {
    for (size_t chunk = 1; chunk <= request.size(); ++chunk) {
      auto [verdict, fed] = feedInChunks(request, chunk);
      EXPECT_EQ(verdict, Verdict::complete) << request << " in chunks of " << chunk;
      EXPECT_EQ(fed, request.size()) << request << " in chunks of " << chunk;
    }
    // Every proper prefix still needs more.
    for (size_t cut = 0; cut < request.size(); ++cut) {
      RequestFramer framer;
      EXPECT_EQ(framer.feed(std::string_view(request).substr(0, cut)), Verdict::needMore) << request.substr(0, cut);
    }
  }
}

TEST(FramerTest, SplitBetweenABackslashAndTheQuoteItEscapes) {
  RequestFramer framer;
  EXPECT_EQ(framer.feed(R"({"k":"a\)"), Verdict::needMore);
  EXPECT_EQ(framer.feed(R"("})"), Verdict::needMore);  // the quote is escaped, the brace inside the string
  EXPECT_EQ(framer.feed(R"("})"), Verdict::complete);
}

// Bytes after the closing brace in the same read belong to the request, which then
// decodes as invalid; whitespace after it is harmless.
TEST(FramerTest, MoreBytesAfterACompleteObject) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"t":"u","c":"g"}x)", false},
      {R"({"t":"u","c":"g"}{"t":"p","c":"d"})", false},
      {"{\"t\":\"u\",\"c\":\"g\"}\r\n", true},
  };
  for (const auto& [bytes, decodes] : cases) {
    RequestFramer framer;
    EXPECT_EQ(framer.feed(bytes), Verdict::complete) << bytes;
    cachecommand command;
    (void)decodeRequest(bytes, command);
    EXPECT_EQ(command.Command, decodes ? "g" : "") << bytes;
  }
}

TEST(FramerTest, NotAnObjectAtTheFirstNonBlankByte) {
  const std::string cases[] = {"[{\"t\":\"u\"}]", "\"t\"", "  \n\tnull", "\xEF\xBB\xBF{}", "x{}"};
  for (const std::string& bytes : cases) {
    RequestFramer framer;
    EXPECT_EQ(framer.feed(bytes), Verdict::notAnObject) << bytes;
  }
  RequestFramer split;
  EXPECT_EQ(split.feed(" \r\n"), Verdict::needMore);
  EXPECT_EQ(split.feed(""), Verdict::needMore);
  EXPECT_EQ(split.feed("\t["), Verdict::notAnObject);
  EXPECT_EQ(split.feed("{}"), Verdict::notAnObject);  // the verdict stays
}

TEST(FramerTest, VerdictsStay) {
  RequestFramer framer;
  EXPECT_EQ(framer.feed("{}"), Verdict::complete);
  EXPECT_EQ(framer.feed("]]]"), Verdict::complete);
  EXPECT_EQ(framer.bytesFed(), 2u);
}

TEST(FramerTest, SizeBound) {
  constexpr size_t max = RequestFramer::maxRequestBytes;
  // An object of exactly the bound completes; one byte more is too large.
  auto objectOfSize = [](size_t size) { return "{\"k\":\"" + std::string(size - 8, 'a') + "\"}"; };
  std::string atBound = objectOfSize(max);
  ASSERT_EQ(atBound.size(), max);
  EXPECT_EQ(feedInChunks(atBound, 4096).first, Verdict::complete);
  EXPECT_EQ(feedInChunks(atBound, max).first, Verdict::complete);
  EXPECT_EQ(feedInChunks(objectOfSize(max + 1), 4096).first, Verdict::tooLarge);
  EXPECT_EQ(feedInChunks(objectOfSize(max + 1), max + 1).first, Verdict::tooLarge);

  // Whitespace alone, or an object that never closes, runs into the bound too.
  EXPECT_EQ(feedInChunks(std::string(max + 1, ' '), 65536).first, Verdict::tooLarge);
  auto [verdict, fed] = feedInChunks("{\"k\":[" + std::string(2 * max, '1'), 65536);
  EXPECT_EQ(verdict, Verdict::tooLarge);
  EXPECT_LE(fed, max + 65536);

  // Exactly the bound fed without completion still needs more; the byte that goes over
  // the bound makes the request too large.
  RequestFramer exact;
  EXPECT_EQ(exact.feed("{\"k\":\"" + std::string(max - 6, 'a')), Verdict::needMore);
  EXPECT_EQ(exact.feed("\""), Verdict::tooLarge);

  // A closing brace beyond the bound does not complete, even inside one large chunk.
  RequestFramer framer;
  EXPECT_EQ(framer.feed(std::string(max, ' ') + "{}"), Verdict::tooLarge);
}

}  // namespace
}  // namespace metacached::protocol
