// loadgen: a load generator for servers reached over a Unix socket, and for the direct
// prepared query against MariaDB that the daemon replaces.
//
// Each client thread sends requests from a set (one fixed request, a pattern with an ID
// placeholder over an ID range, or a file of request/expected pairs), checks every reply
// byte for byte against the expected one, and records its latency in a log-linear
// histogram. By default every request opens a new connection and reads until the server
// closes it, the daemon's own pattern; peers that keep connections open are read until
// the expected length or a terminator, and --persistent keeps one connection per thread.
//
// Output: a human summary, then one line
//   RESULT name rps p50 p90 p99 p999 max errors requests seconds
// with latencies in microseconds. Exit status 0 when no request failed, 1 otherwise,
// 2 for a command-line error, 3 when the clients were stuck past the run's deadline.
#include <mysql.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace metacached::bench {
namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------
// Latency histogram: buckets of 1 ns below 128 ns, then 64 buckets per power of two, so
// every recorded value is kept within 1/64 (1.6 %) of its true size.
class Histogram {
 public:
  // Costs one counter increment and no allocation, so it can run between timed requests. Each
  // client thread fills its own histogram, hence no atomics; run() merges them after joining the
  // threads.
  void record(uint64_t ns) {
    ++counts[indexOf(ns)];
    ++total;
    if (ns > maxNs) maxNs = ns;
  }

  // Adds bucket by bucket, which works because every instance has the same bucket layout.
  // Percentiles of the merged histogram are those of all samples together; averaging per-thread
  // percentiles would not give that.
  void merge(const Histogram& other) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
    total += other.total;
    maxNs = std::max(maxNs, other.maxNs);
  }

  // The value below which the fraction q of the samples lie: the upper edge of the
  // bucket that holds the q-th sample, never above the largest sample.
  uint64_t percentile(double q) const {
    // With no samples, as when every request failed, each percentile reads as 0.
    if (total == 0) return 0;
    // Adding just under 1 before the cast rounds up without pushing exact products to the next
    // rank: q 0.5 of 3 samples gives 2.499999, so rank 2, and q 0.5 of 10 gives 5.999999, so rank
    // 5. The clamp below keeps the rank between the first sample and the last.
    auto rank = static_cast<uint64_t>(q * static_cast<double>(total) + 0.999999);
    rank = std::clamp<uint64_t>(rank, 1, total);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      // A bucket's upper edge can lie beyond the largest sample: a lone sample of 1000 ns falls in
      // the bucket 1000 to 1007, and the minimum brings the answer back to 1000.
      if (seen >= rank) return std::min(upperEdge(i), maxNs);
    }
    return maxNs;
  }

  uint64_t count() const { return total; }
  uint64_t max() const { return maxNs; }

 private:
  static constexpr unsigned subBits = 6;  // 64 sub-buckets per power of two
  // 128 with subBits at 6. Below it a bucket is 1 ns wide; the first bucket of the logarithmic
  // part gets index 128 too, so the two parts join without a gap.
  static constexpr uint64_t linearLimit = uint64_t{2} << subBits;

  // Keeps the top seven bits of the value and drops the rest. For 1000 the highest set bit is 9,
  // so shift is 3, 1000 >> 3 is 125, and the index is 3 * 64 + 125 = 317. The shifted value lies
  // between 64 and 127, so each shift fills its own run of 64 indexes.
  static size_t indexOf(uint64_t v) {
    if (v < linearLimit) return static_cast<size_t>(v);
    unsigned msb = 63 - static_cast<unsigned>(std::countl_zero(v));
    unsigned shift = msb - subBits;
    return (size_t{shift} << subBits) + static_cast<size_t>(v >> shift);
  }

  // The inverse of indexOf: the largest value that maps to this index. For 317, shift is 317 / 64
  // - 1 = 3, the mantissa is 61 with the leading bit 64 put back, 125, and the edge is 126 * 8 - 1
  // = 1007. Any change to indexOf has to be mirrored here.
  static uint64_t upperEdge(size_t index) {
    if (index < linearLimit) return index;
    size_t shift = (index >> subBits) - 1;
    uint64_t mantissa = (index & ((size_t{1} << subBits) - 1)) | (uint64_t{1} << subBits);
    return ((mantissa + 1) << shift) - 1;
  }

  // 4224 counters. The largest 64-bit value has shift 57 and lands on index 57 * 64 + 127 = 3775,
  // so record() needs no bounds check.
  std::vector<uint64_t> counts = std::vector<uint64_t>((size_t{64} << subBits) + linearLimit);
  uint64_t total = 0;
  uint64_t maxNs = 0;
};

// ---------------------------------------------------------------------------------------
// The request set.

struct Exchange {
  std::string request;  // for --mysql: the decimal ID to bind
  // For a socket run, the whole reply. For --mysql, the value that the second column of at least
  // one row must hold; empty turns that check off.
  std::string expected;
  // The value bound to the statement in --mysql runs. Pairs from a file leave it at 0, and socket
  // runs do not read it.
  int64_t id = 0;
};

// Decodes the escapes \n \r \t \\ and \xHH that let binary requests sit on a command line.
Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Moves from the backslash to the character after it, and catches a text that ends in between.
    if (++i == text.size()) return Error{"escape: a lone backslash ends the text"};
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // Here i stands on the x, so the two digits are at i + 1 and i + 2 and both must exist.
        // The loop below then advances i to the second digit, and the outer loop steps past it.
        if (i + 2 >= text.size()) return Error{"escape: \\x needs two hex digits"};
        unsigned value = 0;
        for (int d = 0; d < 2; ++d) {
          char c = text[++i];
          value <<= 4;
          if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
          else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
          else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
          else return Error{"escape: \\x needs two hex digits"};
        }
        out += static_cast<char>(value);
        break;
      }
      default: return Error{std::string("escape: unknown \\") + text[i]};
    }
  }
  return out;
}

// Replaces every {id} with the ID in decimal and every {id:W} with it zero-padded to W.
std::string substituteId(std::string_view pattern, int64_t id) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find("{id", i);
    if (open == std::string_view::npos) break;
    // A "{id" that has no closing brace after it ends the search, and the rest of the pattern is
    // copied unchanged by the append after the loop.
    size_t close = pattern.find('}', open);
    if (close == std::string_view::npos) break;
    // What stands between "{id" and the brace: empty for {id}, ":6" for {id:6}. With ID 42 the
    // first gives 42 and the second 000042.
    std::string_view inside = pattern.substr(open + 3, close - open - 3);
    int width = 0;
    if (!inside.empty()) {
      if (inside[0] != ':') {  // not a placeholder: keep the bytes
        // Copies up to and including the opening brace and searches again right after it, so in a
        // text such as {idx{id} the real placeholder further on is still found.
        out.append(pattern.substr(i, open + 1 - i));
        i = open + 1;
        continue;
      }
      width = std::atoi(std::string(inside.substr(1)).c_str());
    }
    out.append(pattern.substr(i, open - i));
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*lld", width, static_cast<long long>(id));
    out += digits;
    i = close + 1;
  }
  out.append(pattern.substr(i));
  return out;
}

Result<std::vector<Exchange>> readPairs(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Error{"pairs: cannot open " + path};
  std::vector<Exchange> set;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The first raw tab separates the two sides. A tab inside the request therefore has to be
    // written as \t, while later raw tabs stay part of the expected reply.
    size_t tab = line.find('\t');
    if (tab == std::string::npos) return Error{"pairs: a line without a tab in " + path};
    // Decoding comes after the split, so an escaped tab or newline cannot be mistaken for the
    // separator or the end of the line.
    auto request = unescape(std::string_view(line).substr(0, tab));
    auto expected = unescape(std::string_view(line).substr(tab + 1));
    if (!request) return Error{request.error()};
    if (!expected) return Error{expected.error()};
    set.push_back({std::move(request.value()), std::move(expected.value()), 0});
  }
  // An empty set is refused because Picker takes indexes modulo the set size.
  if (set.empty()) return Error{"pairs: no pairs in " + path};
  return set;
}

// ---------------------------------------------------------------------------------------
// Options.

enum class ReadMode { untilClose, untilLength, untilTerminator };

// Filled by parseOptions and read-only from then on, so the client threads share one instance
// without a lock. The request and expect patterns are kept as typed and decoded in buildSet,
// whereas terminator is already decoded.
struct Options {
  std::string name = "run";
  std::string sock;
  unsigned threads = 1;
  double duration = 3.0;
  bool once = false;          // send each request of the set once (or --count requests), then stop
  // 0 means one pass over the whole set. Read only together with --once.
  uint64_t count = 0;
  bool persistent = false;
  ReadMode readMode = ReadMode::untilClose;
  std::string terminator;
  std::string requestPattern;
  std::string expectPattern;
  std::optional<std::pair<int64_t, int64_t>> ids;
  std::string pairsFile;
  bool quiet = false;
  double pauseMs = 0;  // each client sleeps this long after each request (a caller that comes now and then)
  // --mysql: the direct prepared query
  bool mysql = false;
  std::string mysqlSocket, mysqlUser, mysqlPassword, mysqlDatabase, query;
  // Negative turns the row count check off; 0 demands an empty result.
  long expectRows = -1;
};

constexpr const char* usage =
    "usage: loadgen --sock PATH (--request R --expect E [--ids LO-HI] | --pairs FILE)\n"
    "               [--threads N] [--duration S | --once [--count N]] [--persistent]\n"
    "               [--read close|length | --terminator T] [--name NAME] [--quiet] [--pause MS]\n"
    "       loadgen --mysql --mysql-socket PATH --mysql-user U --mysql-password P\n"
    "               --mysql-db D --query SQL --ids LO-HI [--expect-rows N] [--expect VALUE] ...\n"
    "R, E, T and VALUE take the escapes \\n \\r \\t \\\\ \\xHH and the placeholders {id}, {id:W}.\n"
    "A pairs file holds one request, a tab and its expected reply per line, escaped alike.\n";

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  // Takes the argument after the current option and moves the caller's index onto it, so the main
  // loop does not read a value as an option. An option at the very end of the line yields an
  // error.
  auto need = [&](int& i) -> Result<std::string> {
    if (i + 1 >= argc) return Error{std::string(argv[i]) + ": needs a value"};
    return std::string(argv[++i]);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Options without a value are dealt with first, since everything that gets past them consumes
    // the next argument.
    if (a == "--once") { o.once = true; continue; }
    if (a == "--persistent") { o.persistent = true; continue; }
    if (a == "--quiet") { o.quiet = true; continue; }
    if (a == "--mysql") { o.mysql = true; continue; }
    auto v = need(i);
    if (!v) return Error{v.error()};
    const std::string& s = v.value();
    if (a == "--name") o.name = s;
    else if (a == "--sock") o.sock = s;
    else if (a == "--threads") o.threads = static_cast<unsigned>(std::strtoul(s.c_str(), nullptr, 10));
    else if (a == "--duration") o.duration = std::strtod(s.c_str(), nullptr);
    else if (a == "--pause") o.pauseMs = std::strtod(s.c_str(), nullptr);
    else if (a == "--count") o.count = std::strtoull(s.c_str(), nullptr, 10);
    else if (a == "--request") o.requestPattern = s;
    else if (a == "--expect") o.expectPattern = s;
    else if (a == "--pairs") o.pairsFile = s;
    else if (a == "--terminator") {
      auto t = unescape(s);
      if (!t || t.value().empty()) return Error{"--terminator: a non-empty escaped text"};
      // --terminator and --read both set the read mode, so whichever comes last on the command
      // line decides it.
      o.terminator = t.value();
      o.readMode = ReadMode::untilTerminator;
    }
    else if (a == "--read") {
      if (s == "close") o.readMode = ReadMode::untilClose;
      else if (s == "length") o.readMode = ReadMode::untilLength;
      else return Error{"--read: close or length"};
    } else if (a == "--ids") {
      long long lo = 0, hi = 0;
      if (std::sscanf(s.c_str(), "%lld-%lld", &lo, &hi) != 2 || hi < lo) return Error{"--ids: LO-HI"};
      o.ids = std::pair<int64_t, int64_t>(lo, hi);
    } else if (a == "--mysql-socket") o.mysqlSocket = s;
    else if (a == "--mysql-user") o.mysqlUser = s;
    else if (a == "--mysql-password") o.mysqlPassword = s;
    else if (a == "--mysql-db") o.mysqlDatabase = s;
    else if (a == "--query") o.query = s;
    else if (a == "--expect-rows") o.expectRows = std::strtol(s.c_str(), nullptr, 10);
    else return Error{"unknown option " + std::string(a)};
  }
  if (o.threads == 0) return Error{"--threads: at least 1"};
  // Written as a negated comparison so that NaN, which strtod accepts as text, is refused along
  // with zero and negative numbers.
  if (!o.once && !(o.duration > 0)) return Error{"--duration: more than 0 seconds"};
  if (o.mysql) {
    if (o.mysqlSocket.empty() || o.query.empty() || !o.ids)
      return Error{"--mysql needs --mysql-socket, --query and --ids"};
  } else {
    if (o.sock.empty()) return Error{"--sock is required"};
    // A path as long as the field is refused as well, because the terminating zero byte needs a
    // place. This is what lets runSocketClient copy the path without cutting it.
    if (o.sock.size() >= sizeof(sockaddr_un{}.sun_path))
      return Error{"--sock: the path is too long for a Unix socket"};
    // Equal emptiness means that both or neither were given; exactly one source of requests is
    // allowed.
    if (o.pairsFile.empty() == o.requestPattern.empty()) return Error{"give either --request/--expect or --pairs"};
  }
  // A server that keeps the connection open sends no end of file, so reading until close would not
  // finish. Done after the loop, so the order of the options does not matter, and a chosen
  // terminator is left alone.
  if (o.persistent && o.readMode == ReadMode::untilClose) o.readMode = ReadMode::untilLength;
  return o;
}

// Builds every request and reply before the clients start, so the timed loops only index into the
// set and spend no time on formatting. The price is memory in proportion to the ID range.
Result<std::vector<Exchange>> buildSet(const Options& o) {
  if (!o.pairsFile.empty()) return readPairs(o.pairsFile);
  auto request = unescape(o.requestPattern);
  auto expected = unescape(o.expectPattern);
  if (!request) return Error{request.error()};
  if (!expected) return Error{expected.error()};
  std::vector<Exchange> set;
  // Both ends are included. Without --ids the range is 0 to 0, which gives a single exchange.
  auto [lo, hi] = o.ids.value_or(std::pair<int64_t, int64_t>(0, 0));
  if (hi - lo >= 20'000'000) return Error{"--ids: at most 20 million IDs"};
  set.reserve(static_cast<size_t>(hi - lo + 1));
  // Substitution works on the decoded patterns, so the digits it inserts are not decoded again,
  // and a brace written as \x7B can still open a placeholder.
  for (int64_t id = lo; id <= hi; ++id) {
    set.push_back({o.mysql ? std::to_string(id) : substituteId(request.value(), id),
                   substituteId(expected.value(), id), id});
  }
  return set;
}

// ---------------------------------------------------------------------------------------
// Clients.

struct Counters {
  uint64_t ok = 0;
  uint64_t connectErrors = 0;
  uint64_t ioErrors = 0;
  uint64_t mismatches = 0;
  uint64_t errors() const { return connectErrors + ioErrors + mismatches; }
};

// Each client writes only its own element, and run() reads them after the joins, so nothing here
// needs a lock.
struct ThreadResult {
  Histogram histogram;
  Counters counters;
  std::string firstFailure;
};

// Hands out the index of the next request: random over the set for timed runs, each
// index in turn (wrapping for --count) for --once runs.
class Picker {
 public:
  // Copies of a Picker still share the cursor, which is held by reference; that is how --once runs
  // split the work between threads. The seed is the thread number: adding 1 keeps the product from
  // being zero, a state xorshift could not leave, and each thread repeats the same sequence from
  // run to run.
  Picker(const Options& o, size_t setSize, std::atomic<uint64_t>& cursor, unsigned seed)
      : once(o.once), limit(o.once ? (o.count ? o.count : setSize) : 0), size(setSize), next(cursor),
        state(0x9E3779B97F4A7C15ull * (seed + 1)) {}

  // False once a --once run has handed out all its requests.
  bool pick(size_t& index) {
    if (once) {
      // Every thread draws a distinct number, so no request is handed out twice beyond the
      // intended wrapping: a set of 3 with --count 5 gives indexes 0, 1, 2, 0, 1. Relaxed order is
      // enough because the number guards no other data.
      uint64_t n = next.fetch_add(1, std::memory_order_relaxed);
      if (n >= limit) return false;
      index = static_cast<size_t>(n % size);
      return true;
    }
    state ^= state << 13;  // xorshift64
    state ^= state >> 7;
    state ^= state << 17;
    index = static_cast<size_t>(state % size);
    return true;
  }

 private:
  bool once;
  uint64_t limit;
  size_t size;
  std::atomic<uint64_t>& next;
  uint64_t state;
};

// Makes reply bytes fit for one line of the failure note, and cuts them at 200. The backslash is
// written in hex as well, so it cannot be confused with the start of an escape, and the result can
// be pasted back into --request or --expect.
std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes.substr(0, 200)) {
    if (c >= 0x20 && c < 0x7F && c != '\\') out += static_cast<char>(c);
    else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (bytes.size() > 200) out += "...";
  return out;
}

// Returns an empty descriptor on failure, with errno telling why; runSocketClient prints it.
UniqueFd connectUnix(const sockaddr_un& address) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;  // for the failure note; close may change it
    fd.reset();
    errno = error;
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the whole load generator. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one reply into `reply`. False on a read error, or when the peer closed before a
// reply that should end by length or terminator was complete.
bool readReply(int fd, const Options& o, const std::string& expected, std::string& reply, std::vector<char>& buffer) {
  reply.clear();
  for (;;) {
    // The end tests come before the read, because a further read on a connection the peer keeps
    // open would block. Bytes beyond the expected length that arrived in the same read stay in the
    // reply and make the comparison fail.
    if (o.readMode == ReadMode::untilLength && reply.size() >= expected.size()) return true;
    if (o.readMode == ReadMode::untilTerminator && reply.size() >= o.terminator.size() &&
        std::string_view(reply).substr(reply.size() - o.terminator.size()) == o.terminator)
      return true;
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // A receive timeout on a kept connection ends up here too, so a reply that stays too short
    // counts as an I/O error and not as a mismatch.
    if (n < 0) return false;
    if (n == 0) return o.readMode == ReadMode::untilClose;
    reply.append(buffer.data(), static_cast<size_t>(n));
    if (reply.size() > (size_t{64} << 20)) return false;  // no sane reply here is this large
  }
}

// Keeps only the thread's first message; later failures are often consequences of it and show up
// in the counters alone.
void noteFailure(ThreadResult& r, const std::string& what) {
  if (r.firstFailure.empty()) r.firstFailure = what;
}

void runSocketClient(const Options& o, const std::vector<Exchange>& set, Picker picker,
                     const Clock::time_point& deadline, std::latch& ready, std::latch& go, ThreadResult& r) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, o.sock.c_str(), sizeof address.sun_path - 1);
  std::vector<char> buffer(64 * 1024);
  std::string reply;
  UniqueFd kept;
  // Everything above is setup and stays outside the measured time. The countdown must come before
  // the wait, since run() opens `go` only after all clients have reported.
  ready.count_down();
  go.wait();
  size_t index = 0;
  // The deadline is tested between requests only, so a request begun in time is completed and
  // counted. With --once the deadline plays no part and the picker ends the loop.
  while ((o.once || Clock::now() < deadline) && picker.pick(index)) {
    const Exchange& x = set[index];
    // The clock starts before the connect, so its cost is part of the latency: for every request
    // by default, and with --persistent only for those that have to open the connection.
    auto began = Clock::now();
    UniqueFd fresh;
    if (o.persistent && !kept) {
      kept = connectUnix(address);
      if (kept) {
        timeval limit{5, 0};  // a wrong short reply must not hang a kept connection
        (void)::setsockopt(kept.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      }
    }
    if (!o.persistent) fresh = connectUnix(address);
    int fd = o.persistent ? kept.get() : fresh.get();
    if (fd < 0) {
      // A failed request is not repeated: its index is spent, and the loop goes on with the next
      // one.
      ++r.counters.connectErrors;
      noteFailure(r, std::string("connect: ") + std::strerror(errno));
      continue;
    }
    if (!writeAll(fd, x.request) || !readReply(fd, o, x.expected, reply, buffer)) {
      ++r.counters.ioErrors;
      noteFailure(r, std::string("io: ") + std::strerror(errno) + ", got " + printable(reply));
      // After a failed write or read, leftover bytes of this reply could still arrive and be taken
      // for the next one. Dropping the connection makes the next round open a new one.
      kept.reset();
      continue;
    }
    fresh.reset();  // the client's close is part of the cost of a request
    // Taken before the comparison, so checking a large reply does not add to the latency.
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    if (reply != x.expected) {
      ++r.counters.mismatches;
      noteFailure(r, "mismatch: sent " + printable(x.request) + " got " + printable(reply) + " expected " +
                         printable(x.expected));
      kept.reset();  // a kept stream is out of step after a wrong reply
      continue;
    }
    ++r.counters.ok;
    // Only correct replies enter the histogram; fast failures would otherwise improve the
    // percentiles.
    r.histogram.record(static_cast<uint64_t>(took));
    // The pause falls outside the latency but inside the run time, so it lowers the requests per
    // second.
    if (o.pauseMs > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(o.pauseMs));
  }
}

// ---------------------------------------------------------------------------------------
// The direct query: one connection and one statement prepared once per thread.

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

// The --mysql counterpart of runSocketClient, with the same handshake, loop and accounting.
// Connecting and preparing happen before `ready`, so the measured time covers execute and fetch
// alone.
void runMysqlClient(const Options& o, const std::vector<Exchange>& set, Picker picker,
                    const Clock::time_point& deadline, std::latch& ready, std::latch& go, ThreadResult& r) {
  // Declared before the statement so that it is destroyed after it: the statement is closed while
  // its connection still exists.
  std::unique_ptr<MYSQL, MysqlCloser> db(mysql_init(nullptr));
  std::unique_ptr<MYSQL_STMT, StmtCloser> stmt;
  // The client library uses the Unix socket for the host name "localhost"; a numeric address would
  // go over TCP.
  bool connected = db && mysql_real_connect(db.get(), "localhost", o.mysqlUser.c_str(), o.mysqlPassword.c_str(),
                                             o.mysqlDatabase.c_str(), 0, o.mysqlSocket.c_str(), 0);
  if (connected) {
    stmt.reset(mysql_stmt_init(db.get()));
    connected = stmt && mysql_stmt_prepare(stmt.get(), o.query.data(), o.query.size()) == 0;
  }
  if (!connected) {
    noteFailure(r, std::string("mysql setup: ") + (db ? mysql_error(db.get()) : "out of memory"));
    ++r.counters.connectErrors;
    // Each way out during setup has to count down, or run() would wait on `ready` forever. The
    // remaining clients still run, and the counted error makes the exit status 1.
    ready.count_down();
    return;
  }
  long long id = 0;
  MYSQL_BIND param{};
  param.buffer_type = MYSQL_TYPE_LONGLONG;
  // The binding holds the address of `id`, so the loop only assigns a new value before each
  // execute and need not bind again.
  param.buffer = &id;
  char key[512], value[4096];
  unsigned long keyLength = 0, valueLength = 0;
  my_bool keyNull = 0, valueNull = 0, keyError = 0, valueError = 0;
  // One entry per result column, as the library expects, so the query should return two columns.
  // Both are fetched as text, whatever their SQL type, which allows a byte comparison with the
  // expected value; only the second is compared.
  MYSQL_BIND columns[2]{};
  columns[0].buffer_type = MYSQL_TYPE_STRING;
  columns[0].buffer = key;
  columns[0].buffer_length = sizeof key;
  columns[0].length = &keyLength;
  columns[0].is_null = &keyNull;
  columns[0].error = &keyError;
  // Copies the column type; every pointer is then replaced, since one left over would make both
  // columns write to the same variable.
  columns[1] = columns[0];
  columns[1].buffer = value;
  columns[1].buffer_length = sizeof value;
  columns[1].length = &valueLength;
  columns[1].is_null = &valueNull;
  columns[1].error = &valueError;
  if (mysql_stmt_bind_param(stmt.get(), &param) != 0 || mysql_stmt_bind_result(stmt.get(), columns) != 0) {
    noteFailure(r, std::string("mysql bind: ") + mysql_stmt_error(stmt.get()));
    ++r.counters.connectErrors;
    ready.count_down();
    return;
  }
  ready.count_down();
  go.wait();
  size_t index = 0;
  while ((o.once || Clock::now() < deadline) && picker.pick(index)) {
    const Exchange& x = set[index];
    id = x.id;
    auto began = Clock::now();
    if (mysql_stmt_execute(stmt.get()) != 0) {
      ++r.counters.ioErrors;
      noteFailure(r, std::string("mysql execute: ") + mysql_stmt_error(stmt.get()));
      continue;
    }
    long rows = 0;
    // With no expected value the search counts as successful from the start, which leaves the row
    // count as the only check on the content.
    bool found = x.expected.empty();
    int rc = 0;
    // A truncated row is still a row and must not end the loop. All rows are fetched even after a
    // match, so the count is complete and the latency covers the full result.
    while ((rc = mysql_stmt_fetch(stmt.get())) == 0 || rc == MYSQL_DATA_TRUNCATED) {
      ++rows;
      // The null flag is tested because the buffer keeps the bytes of an earlier row when the
      // column is NULL.
      if (!found && !valueNull && valueLength == x.expected.size() &&
          std::memcmp(value, x.expected.data(), valueLength) == 0)
        found = true;
    }
    // Releases what is left of the result, also after a failed fetch, so that the connection can
    // take the next execute.
    mysql_stmt_free_result(stmt.get());
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    // The loop ends either at the end of the rows or on an error, and only the return code tells
    // them apart; a broken result must not pass as a short one.
    if (rc != MYSQL_NO_DATA) {
      ++r.counters.ioErrors;
      noteFailure(r, std::string("mysql fetch: ") + mysql_error(db.get()));
      continue;
    }
    if ((o.expectRows >= 0 && rows != o.expectRows) || !found) {
      ++r.counters.mismatches;
      noteFailure(r, "mysql mismatch for id " + std::to_string(x.id) + ": " + std::to_string(rows) + " rows");
      continue;
    }
    ++r.counters.ok;
    r.histogram.record(static_cast<uint64_t>(took));
  }
}

// ---------------------------------------------------------------------------------------

int run(int argc, char** argv) {
  auto parsed = parseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "loadgen: %s\n%s", parsed.error().c_str(), usage);
    return 2;
  }
  const Options& o = parsed.value();
  auto built = buildSet(o);
  if (!built) {
    // Bad escapes, unreadable pairs files and oversized ID ranges also exit with 2, but without
    // the usage text.
    std::fprintf(stderr, "loadgen: %s\n", built.error().c_str());
    return 2;
  }
  const std::vector<Exchange>& set = built.value();
  // Initialising the library is not thread-safe and mysql_init would otherwise do it on first use,
  // so it happens here while there is only one thread.
  if (o.mysql) mysql_library_init(0, nullptr, nullptr);

  // Sized once before the threads start; growing it later would invalidate the references they
  // hold.
  std::vector<ThreadResult> results(o.threads);
  std::atomic<uint64_t> cursor{0};
  // Clients count down `ready` once set up (connected, for --mysql) and start on `go`.
  std::latch ready(static_cast<std::ptrdiff_t>(o.threads));
  std::latch go(1);
  Clock::time_point deadline;  // written before `go` opens
  std::mutex doneLock;
  std::condition_variable doneSignal;
  unsigned done = 0;
  std::vector<std::thread> clients;
  clients.reserve(o.threads);
  for (unsigned t = 0; t < o.threads; ++t) {
    // Captures the locals of run() by reference, so run() must not return while a client lives.
    // The thread number is captured by value because the loop variable moves on.
    clients.emplace_back([&, t] {
      Picker picker(o, set.size(), cursor, t);
      if (o.mysql) runMysqlClient(o, set, picker, deadline, ready, go, results[t]);
      else runSocketClient(o, set, picker, deadline, ready, go, results[t]);
      std::lock_guard guard(doneLock);
      ++done;
      doneSignal.notify_one();
    });
  }
  ready.wait();
  auto began = Clock::now();
  // A plain variable suffices: opening the latch below makes this write visible to every client
  // that waited on it.
  deadline = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  go.count_down();
  std::unique_lock wait(doneLock);
  // The time allowed beyond --duration, 33 s in total with the defaults. Runs with --once get 120
  // s extra, as their length depends on the number of requests and not on the deadline.
  auto grace = o.once ? std::chrono::seconds(120) : std::chrono::seconds(30);
  if (!doneSignal.wait_for(wait, std::chrono::duration<double>(o.duration) + grace,
                           [&] { return done == o.threads; })) {
    std::fprintf(stderr, "loadgen %s: clients stuck past the deadline\n", o.name.c_str());
    std::fflush(stderr);
    // Ends the process without unwinding: the stuck threads still use the locals of run(), and
    // destroying a thread that was not joined would call std::terminate. No RESULT line is printed
    // in this case.
    std::_Exit(3);
  }
  wait.unlock();
  // The measured time up to the last client's finish, not the requested duration, because requests
  // in flight at the deadline are completed and counted.
  double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  for (auto& c : clients) c.join();

  Histogram all;
  Counters sum;
  std::string firstFailure;
  for (const auto& r : results) {
    all.merge(r.histogram);
    sum.ok += r.counters.ok;
    sum.connectErrors += r.counters.connectErrors;
    sum.ioErrors += r.counters.ioErrors;
    sum.mismatches += r.counters.mismatches;
    // Picks the failure of the lowest-numbered thread that had one, which need not be the earliest
    // in time.
    if (firstFailure.empty()) firstFailure = r.firstFailure;
  }
  // Successful requests only, so a server that refuses quickly does not look fast.
  double rps = seconds > 0 ? static_cast<double>(sum.ok) / seconds : 0;
  auto us = [](uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  if (!o.quiet) {
    std::printf("%s: %llu ok in %.3f s, %.0f req/s, %u threads; errors %llu (connect %llu, io %llu, mismatch %llu)\n",
                o.name.c_str(), static_cast<unsigned long long>(sum.ok), seconds, rps, o.threads,
                static_cast<unsigned long long>(sum.errors()), static_cast<unsigned long long>(sum.connectErrors),
                static_cast<unsigned long long>(sum.ioErrors), static_cast<unsigned long long>(sum.mismatches));
    std::printf("  latency us: p50 %.1f  p90 %.1f  p99 %.1f  p999 %.1f  max %.1f\n", us(all.percentile(0.50)),
                us(all.percentile(0.90)), us(all.percentile(0.99)), us(all.percentile(0.999)), us(all.max()));
  }
  if (!firstFailure.empty()) std::fprintf(stderr, "%s: first failure: %s\n", o.name.c_str(), firstFailure.c_str());
  // Printed with --quiet as well. The request count in it is the number of successful ones;
  // failures appear only in the errors field before it.
  std::printf("RESULT %s %.0f %.1f %.1f %.1f %.1f %.1f %llu %llu %.3f\n", o.name.c_str(), rps, us(all.percentile(0.50)),
              us(all.percentile(0.90)), us(all.percentile(0.99)), us(all.percentile(0.999)), us(all.max()),
              static_cast<unsigned long long>(sum.errors()), static_cast<unsigned long long>(sum.ok), seconds);
  return sum.errors() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace metacached::bench

int main(int argc, char** argv) { return metacached::bench::run(argc, argv); }
