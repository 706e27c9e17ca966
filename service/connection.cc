// The connection handler.
#include "service/connection.h"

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
#include "protocol/reply.h"
#include "protocol/request.h"
#include "service/mapped_window.h"
#include "service/objects_reply.h"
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
