// The connection handler.
#include "service/connection.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log.h"
#include "protocol/framer.h"
#include "protocol/objects_reply.h"
#include "protocol/reply.h"
#include "protocol/request.h"
#include "service/request_limits.h"
#include "service/stats.h"

namespace metacached::service {

namespace {

// Bytes kept in the task's own frame, first for the request and then for the reply;
// larger ones go to the heap. Small enough that the whole frame stays within the
// allocator's per-thread cache of small blocks.
constexpr size_t inlineBytes = 512;
// Never beyond the request bound and one read: past it the framer gives up anyway.
constexpr size_t maxSpill = protocol::RequestFramer::maxRequestBytes + 4096;
// The most a reply holds of its encoding at a time. Large enough that a fast reader
// gets its reply in few writes; small enough that many slow readers cost little.
constexpr size_t windowBytes = 64 * 1024;

// The window of a large reply, mapped on its own: its memory leaves the process when
// the connection ends. From the allocator's heap it would often stay, held in place by
// smaller blocks of longer life made after it.
class MappedWindow {
 public:
  explicit MappedWindow(size_t n) : size(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bytes = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~MappedWindow() {
    if (bytes != nullptr) ::munmap(bytes, size);
  }
  MappedWindow(const MappedWindow&) = delete;
  MappedWindow& operator=(const MappedWindow&) = delete;

  // Empty when the mapping failed.
  std::span<char> span() const { return bytes == nullptr ? std::span<char>() : std::span<char>(bytes, size); }

 private:
  size_t size;
  char* bytes;
};

// The request's bytes: in `inlineBuffer` (inlineBytes, owned by the caller) while they
// fit, then in a mapping of the request bound and one read. Only the pages of the
// mapping that the request reaches are ever made, and they leave the process as soon
// as the connection ends, or is let go (IncompleteRequests gives a cut connection's
// pages back at once). From the heap, 2,000 half requests of 64 KiB took 35 MiB at
// their peak with 16 MiB of them counted at a time (freed blocks stay in the event
// loops' arenas) and left 22 MiB behind; mapped, 12 MiB, and nothing.
class RequestBuffer {
 public:
  explicit RequestBuffer(char* scratch) : inlineBuffer(scratch) {}

  // Room for the next read; empty when there is no memory for it.
  asio::mutable_buffer space() {
    if (!mapped) {
      if (used < inlineBytes) return asio::buffer(inlineBuffer + used, inlineBytes - used);
      mapped.emplace(maxSpill);
      if (mapped->span().empty()) return asio::mutable_buffer();
      std::copy_n(inlineBuffer, used, mapped->span().data());
    }
    return asio::buffer(mapped->span().data() + used, maxSpill - used);
  }
  void commit(size_t n) { used += n; }
  // The pages of the mapping that the request has reached; empty while it is inline.
  std::span<char> pages() const {
    return mapped ? mapped->span().first((used + pageBytes - 1) / pageBytes * pageBytes) : std::span<char>();
  }
  std::string_view last(size_t n) const { return bytes().substr(used - n); }
  std::string_view bytes() const {
    return mapped ? std::string_view(mapped->span().data(), used) : std::string_view(inlineBuffer, used);
  }

 private:
  static constexpr size_t pageBytes = 4096;
  char* inlineBuffer;
  std::optional<MappedWindow> mapped;
  size_t used = 0;
};

// A reply of whole objects is made of each object's part, which the first reply that
// serves an object makes and keeps with it (metadataObject::encoded): a reply of warm
// objects is then a gather of kept parts, and its encoding, which took about 40 % of
// the daemon's work on a reply of 50 warm posts, is not done again. The kept part is a
// second copy of the object's rows (with 10 to 15 bytes of structure per key and per
// value), so only objects whose rows take at most this many bytes keep one; a reply
// with a larger object is encoded as it is written, as a whole. For those, copying the
// bytes is most of the encoding's cost anyway.
constexpr size_t keptPartBytes = 16 << 10;

// The objects of a whole-objects reply, held until the reply is written: keys in the
// order of their first rows.
class CachedObjects {
 public:
  explicit CachedObjects(cache::MetadataCache* keeper = nullptr) : cache(keeper) {}
  void add(int64_t id, cache::CountedRef<const cache::metadataObject> object) {
    objects.emplace_back(id, std::move(object));
  }
  bool empty() const { return objects.empty(); }

  // Object o's part of the reply, `i:<id>;a:<keys>:{...}`, as kept with the object
  // (made and kept now by the first reply that serves it); null for an object too
  // large to keep one.
  const std::string* part(size_t o) const {
    const cache::metadataObject& object = *objects[o].second;
    if (const std::string* kept = object.encoded.get()) return kept;
    if (object.entries.heapBytes() > keptPartBytes) return nullptr;
    CachedObjects one;
    one.add(objects[o].first, objects[o].second);
    std::string encoded = protocol::encodeObjects(one);
    // Without the enclosing array of one object, "a:1:{" and "}".
    encoded.erase(0, std::string_view("a:1:{").size());
    encoded.pop_back();
    // Kept through the cache, which counts it in the memory bound.
    return cache->keepPart(objects[o].first, object, std::make_unique<std::string>(std::move(encoded)));
  }

  size_t objectCount() const { return objects.size(); }
  int64_t objectId(size_t o) const { return objects[o].first; }
  size_t keyCount(size_t o) const { return entries(o).keyCount(); }
  std::string_view key(size_t o, size_t k) const { return entries(o).key(keyIndex(o, k)); }
  size_t valueCount(size_t o, size_t k) const { return list(o, k).size(); }
  std::string_view value(size_t o, size_t k, size_t v) const { return list(o, k)[v]; }
  bool valueIsNull(size_t o, size_t k, size_t v) const { return list(o, k).isNull(v); }

 private:
  const cache::Entries& entries(size_t o) const { return objects[o].second->entries; }
  const cache::ValueList& list(size_t o, size_t k) const {
    if (o != lastObject || k != lastKey) find(o, k);
    return *lastList;
  }
  size_t keyIndex(size_t o, size_t k) const {
    if (o != lastObject || k != lastKey) find(o, k);
    return lastIndex;
  }
  // The encoder asks for one key's name and values many times in a row: its index and
  // list are kept.
  void find(size_t o, size_t k) const {
    lastObject = o;
    lastKey = k;
    lastIndex = entries(o).keyInRowOrder(k);
    lastList = &entries(o).values(lastIndex).Values;
  }
  cache::MetadataCache* cache;  // null only in the one-object helper, which keeps nothing
  std::vector<std::pair<int64_t, cache::CountedRef<const cache::metadataObject>>> objects;
  mutable size_t lastObject = SIZE_MAX, lastKey = SIZE_MAX, lastIndex = 0;
  mutable const cache::ValueList* lastList = nullptr;
};

// The window of a whole-objects reply: a reply of up to this many bytes goes out in
// one write; a longer one streams through it as the socket drains, so that a reply of
// many megabytes never needs a buffer of its size and a client that reads slowly holds
// at most this much.
constexpr size_t objectsWindowBytes = 256 << 10;

// The window each loop thread keeps from its last whole-objects reply. Nearly every
// reply is written at once, so one window per thread serves them all, and its pages
// stay mapped: a window made and freed per reply cost about a dozen page faults each
// time (the heap gives freed pages back, and the next reply touches them anew) and a
// copy each time a buffer grew. A reply that waits for its client holds the window
// meanwhile; another reply on the thread then maps one of its own, kept if the thread
// has none when it ends. So a loop thread holds at most one window beyond its waiting
// replies.
std::unique_ptr<MappedWindow>& spareWindow() {
  thread_local std::unique_ptr<MappedWindow> spare;
  return spare;
}

// Not inlined into the coroutine, which must not keep a thread-local address across
// a suspension (it resumes on the same thread, but the compiler need not know that).
[[gnu::noinline]] std::unique_ptr<MappedWindow> takeWindow() {
  if (auto& spare = spareWindow()) return std::move(spare);
  auto made = std::make_unique<MappedWindow>(objectsWindowBytes);
  if (made->span().empty()) return nullptr;
  return made;
}
[[gnu::noinline]] void keepWindow(std::unique_ptr<MappedWindow> window) {
  if (auto& spare = spareWindow(); !spare) spare = std::move(window);
}

// The reply as the objects' kept parts, in `pieces`, with its start written to `start`
// (which must stay until the reply is written); false, and `pieces` to be ignored, when
// an object is too large to keep a part.
bool gatherParts(const CachedObjects& served, char (&start)[32], std::vector<asio::const_buffer>& pieces) {
  pieces.reserve(served.objectCount() + 2);
  char* end = std::copy_n("a:", 2, start);
  end = std::to_chars(end, start + sizeof start - 2, served.objectCount()).ptr;
  end = std::copy_n(":{", 2, end);
  pieces.push_back(asio::buffer(start, static_cast<size_t>(end - start)));
  for (size_t o = 0; o < served.objectCount(); ++o) {
    const std::string* part = served.part(o);
    if (part == nullptr) return false;
    pieces.push_back(asio::buffer(*part));
  }
  pieces.push_back(asio::buffer("}", 1));
  return true;
}

// Whole objects, many at once, in a task of its own, so that the frame of every other
// connection stays small. `counted` goes with the connection.
runtime::Task serveObjects(runtime::ClientConnection socket, [[maybe_unused]] OpenConnection counted,
                           cache::MetadataCache& cache, std::vector<int64_t> ids,
                           SiteCaches::Lease /*keeps a site's cache*/) {
  cache::ManyObjects many = cache.GetMany(ids);
  CachedObjects served(&cache);
  for (size_t i = 0; i < many.size(); ++i) {
    // As for a get: a client that gives up while its objects load is let go at once,
    // and the objects not yet awaited are dropped unwaited (their loads go on).
    std::optional<cache::GetResult> watched = co_await runtime::unlessHangUp(socket, many.wait(i));
    if (!watched) co_return;
    cache::GetResult& got = *watched;
    // An object whose load failed, or that did not fit in the memory bound, is left
    // out: the client reads it from the database.
    if (got.error == cache::GetError::none) served.add(many.id(i), std::move(got.object));
  }
  if (served.empty()) co_return;
  char start[32];
  std::vector<asio::const_buffer> parts;
  if (gatherParts(served, start, parts)) {
    (void)co_await writeAll(socket, parts);  // a client that has gone is let go
    co_return;
  }
  std::unique_ptr<MappedWindow> window = takeWindow();
  if (!window) co_return;  // no memory: the client asks the database
  protocol::ObjectsEncoder encoder(served);
  (void)co_await writeFrom(socket, encoder, window->span());  // a client that has gone is let go
  keepWindow(std::move(window));
}

}  // namespace

runtime::Task handleConnection(runtime::ClientConnection socket, const Caches& caches) {
  OpenConnection counted;
  char scratch[inlineBytes];
  protocol::cachecommand command;
  {
    RequestBuffer request(scratch);
    protocol::RequestFramer framer;
    // Made at the first read that must wait: such a connection is bounded in time and,
    // with all others that wait, in bytes (request_limits.h). It leaves the list at the
    // end of this block, once the request is complete, before any reply; declared after
    // `request`, it leaves before the pages it names are unmapped.
    std::unique_ptr<runtime::IncompleteRequests::Entry> waiting;
    for (;;) {
      asio::mutable_buffer room = request.space();
      if (room.size() == 0) co_return;  // no memory: the client asks the database
      auto [error, n] = co_await readListed(socket, room, waiting, incompleteRequests, [&] { return request.pages(); });
      if (waiting && waiting->cut()) co_return;  // let go: too slow, too large a share, or descriptors short
      if (error == asio::error::eof) break;      // the client ended its side: decode what came
      if (error) co_return;
      request.commit(n);
      auto verdict = framer.feed(request.last(n));
      if (verdict == protocol::RequestFramer::Verdict::complete) break;
      if (verdict != protocol::RequestFramer::Verdict::needMore) co_return;  // never decodable
    }
    (void)protocol::decodeRequest(request.bytes(), command);  // problems only leave fields empty
  }

  if (command.Command == "s") {
    if (!command.ObjectType.empty()) co_return;
    std::string stats = statsReply(statsSources(caches));
    co_await writeAll(socket, asio::buffer(stats));
    co_return;
  }

  if (!caches.serves(command)) co_return;  // another site's tables, or no site
  // Users are the same on every site; site 1's posts take no lookup.
  int64_t site = command.ObjectType == "p" ? command.Site.value_or(1) : 1;
  cache::MetadataCache* chosen = nullptr;
  if (command.ObjectType == "u") {
    chosen = &caches.users;
  } else if (command.ObjectType == "p") {
    chosen = &caches.posts;
  }

  if (command.Command == "d" || command.Command == "f") {
    if (chosen == nullptr) co_return;
    // An "ids" that cannot be read forgets nothing, and a "200" would claim it did.
    if (command.Command == "d" && command.ObjectIdsUnfit) co_return;
    // The objects named in "ids", or else the one in "i".
    std::span<const int64_t> ids(command.ObjectIds);
    if (ids.empty()) ids = std::span<const int64_t>(&command.ObjectId, 1);
    if (site != 1 && command.Command == "d") {
      for (int64_t id : ids) caches.sites.remove(site, id);
    } else if (site != 1) {
      caches.sites.forget(site);
    } else if (command.Command == "d") {
      for (int64_t id : ids) chosen->Delete(id);
    } else {
      chosen->Forget();
      if (chosen == &caches.posts && !command.Site) caches.sites.forgetAll();  // every site's posts
    }
    co_await writeAll(socket, asio::buffer(protocol::statusDeleted));
    co_return;
  }
  SiteCaches::Lease lease;
  if (site != 1 && (command.Command == "m" || command.Command == "g")) {
    lease = caches.sites.obtain(site);
    chosen = lease.get();
  }
  if (command.Command == "m") {
    if (chosen == nullptr || command.ObjectIds.empty()) co_return;
    asio::io_context& loop = socket.owner();
    startHere(loop, serveObjects(std::move(socket), std::move(counted), *chosen, std::move(command.ObjectIds),
                                 std::move(lease)));
    co_return;
  }
  if (command.Command != "g" || chosen == nullptr) co_return;

  // A client that gives up while its get waits for a load is let go at once: its
  // descriptor must not stay until the load ends.
  std::optional<cache::GetResult> watched = co_await runtime::unlessHangUp(socket, chosen->Get(command.ObjectId, command.Key));
  if (!watched) co_return;
  cache::GetResult& got = *watched;
  if (got.error == cache::GetError::loadFailed) co_return;  // not served: the client asks the database
  if (got.error != cache::GetError::none) {
    co_await writeAll(socket, asio::buffer(protocol::statusNotFound));
    co_return;
  }
  const auto& values = got.values->Values;
  size_t size = protocol::encodedSize(values);
  if (size <= sizeof scratch) {
    // Most replies: encoded whole into the frame (the request's bytes are no longer
    // needed) and sent at once.
    char* end = protocol::encodeValueList(values, scratch);
    if (static_cast<size_t>(end - scratch) != size) fatalLine("encode reply: encoded size mismatch");
    co_await writeAll(socket, asio::buffer(scratch, size));
    co_return;
  }
  // Larger ones are encoded as the socket drains, through a window of at most
  // windowBytes: a client that reads slowly, or never, costs the window whatever the
  // value's size (the cached object it reads from is kept alive by `got`).
  protocol::ValueListEncoder encoder(values);
  std::error_code error;
  if (size <= windowBytes) {
    auto whole = std::make_unique_for_overwrite<char[]>(size);
    error = co_await writeFrom(socket, encoder, std::span<char>(whole.get(), size));
  } else {
    MappedWindow window(windowBytes);
    if (window.span().empty()) co_return;  // no memory: the client asks the database
    error = co_await writeFrom(socket, encoder, window.span());
  }
  if (!error && encoder.produced() != size) fatalLine("encode reply: encoded size mismatch");
}

}  // namespace metacached::service
