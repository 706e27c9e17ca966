// Request framing for the connection handler: tells, as the bytes of a connection
// arrive, when they hold one complete request, so the handler decodes at once instead
// of waiting for the client to shut down its side.
#pragma once

#include <cstddef>
#include <string_view>

namespace metacached::protocol {

// An incremental scanner over the bytes of one request. It does not validate: it
// follows strings (with their escapes) and the nesting of braces and brackets, and
// leaves every judgement of validity to decodeRequest, which the caller runs on all the
// bytes received. One framer per connection; not thread-safe.
class RequestFramer {
 public:
  // A request larger than this is not decodable: the connection gets no reply. The
  // largest valid request takes about 26 KB: "ids" of 1,000 IDs of 20 characters
  // (-9223372036854775808) with their commas, 21,000 bytes; a key of 255 characters
  // (WordPress's meta_key, VARCHAR(255)) each of four bytes in UTF-8 and written as a
  // \u escape of a surrogate pair, 12 characters each, 3,060 bytes (no character takes
  // more: an escaped byte of ASCII is 6); a table prefix and a database name of 64
  // characters each so written, 768 bytes each; the other members, about 100. Twice
  // that leaves room for whitespace (a pretty-printed request, one ID a line) and for
  // members unknown here, and keeps what a client that never completes can make the
  // daemon hold small.
  static constexpr size_t maxRequestBytes = 64 << 10;

  enum class Verdict {
    needMore,     // read more bytes and feed them
    complete,     // the bytes so far hold one whole top-level value: decode them all
    notAnObject,  // the first non-whitespace byte is not '{': no request can come of it
    tooLarge,     // more than maxRequestBytes fed without completion
  };

  // Scans the next chunk of the connection's bytes; the caller keeps the bytes. Gives
  // complete when the brace that closes the top-level object lies within the first
  // maxRequestBytes bytes fed, even if the same chunk carries more bytes after it (the
  // caller still decodes them all, which makes the request invalid unless they are
  // whitespace). Once the verdict is not needMore, every later call gives the same one
  // and looks at nothing.
  Verdict feed(std::string_view newBytes);

  Verdict verdict() const { return state; }

  // Bytes fed so far, all chunks included.
  size_t bytesFed() const { return fed; }

 private:
  Verdict state = Verdict::needMore;
  size_t fed = 0;
  size_t depth = 0;  // open objects and arrays, outside strings
  bool started = false;  // the opening '{' has been seen
  bool inString = false;
  bool escaped = false;  // inside a string, right after a backslash
};

}  // namespace metacached::protocol
