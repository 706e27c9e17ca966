// The reply of whole objects.
#include "service/objects_reply.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/objects_reply.h"
#include "service/mapped_window.h"

namespace metacached::service {

namespace {

// A reply of whole objects is made of each object's part, which the first reply that
// serves an object makes and keeps with it (Object::keptPart): a reply of warm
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
  void add(int64_t id, cache::Object object) {
    objects.emplace_back(id, std::move(object));
  }
  bool empty() const { return objects.empty(); }

  // Object o's part of the reply, `i:<id>;a:<keys>:{...}`, as kept with the object
  // (made and kept now by the first reply that serves it); null for an object too
  // large to keep one.
  const std::string* part(size_t o) const {
    const cache::Object& object = objects[o].second;
    if (const std::string* kept = object.keptPart()) return kept;
    if (object.entries().heapBytes() > keptPartBytes) return nullptr;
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
  const cache::Entries& entries(size_t o) const { return objects[o].second.entries(); }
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
  std::vector<std::pair<int64_t, cache::Object>> objects;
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

}  // namespace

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

}  // namespace metacached::service
