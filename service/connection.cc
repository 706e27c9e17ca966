// The connection handler.
#include "service/connection.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/log.h"
#include "protocol/framer.h"
#include "protocol/reply.h"
#include "protocol/request.h"

namespace metacached::service {

namespace {

// Bytes kept in the task's own frame, first for the request and then for the reply;
// larger ones go to the heap. Small enough that the whole frame stays within the
// allocator's per-thread cache of small blocks.
constexpr size_t inlineBytes = 512;
constexpr size_t maxSpill = protocol::RequestFramer::maxRequestBytes + 4096;

// The request's bytes: in `inlineBuffer` (inlineBytes, owned by the caller) while they
// fit, then in a heap string.
class RequestBuffer {
 public:
  explicit RequestBuffer(char* scratch) : inlineBuffer(scratch) {}

  // Room for the next read.
  asio::mutable_buffer space() {
    if (spill.empty()) {
      if (used < inlineBytes) return asio::buffer(inlineBuffer + used, inlineBytes - used);
      spill.assign(inlineBuffer, used);
    }
    if (spill.size() - used < 4096) {
      // Never beyond the request bound and one read: past it the framer gives up anyway.
      size_t grown = spill.size() < 16384 ? 16384 : spill.size() * 2;
      spill.resize(grown < maxSpill ? grown : maxSpill);
    }
    return asio::buffer(spill.data() + used, spill.size() - used);
  }
  void commit(size_t n) { used += n; }
  std::string_view last(size_t n) const { return bytes().substr(used - n); }
  std::string_view bytes() const {
    return spill.empty() ? std::string_view(inlineBuffer, used) : std::string_view(spill.data(), used);
  }

 private:
  char* inlineBuffer;
  std::string spill;
  size_t used = 0;
};

}  // namespace

runtime::Task handleConnection(runtime::ClientConnection socket, cache::MetadataCache& users, cache::MetadataCache& posts) {
  char scratch[inlineBytes];
  protocol::cachecommand command;
  {
    RequestBuffer request(scratch);
    protocol::RequestFramer framer;
    for (;;) {
      auto [error, n] = co_await readSome(socket, request.space());
      if (error == asio::error::eof) break;  // the client ended its side: decode what came
      if (error) co_return;
      request.commit(n);
      auto verdict = framer.feed(request.last(n));
      if (verdict == protocol::RequestFramer::Verdict::complete) break;
      if (verdict != protocol::RequestFramer::Verdict::needMore) co_return;  // never decodable
    }
    (void)protocol::decodeRequest(request.bytes(), command);  // problems only leave fields empty
  }

  cache::MetadataCache* chosen = nullptr;
  if (command.ObjectType == "u") {
    chosen = &users;
  } else if (command.ObjectType == "p") {
    chosen = &posts;
  }

  if (command.Command == "d" || command.Command == "f") {
    if (chosen == nullptr) co_return;
    if (command.Command == "d") {
      chosen->Delete(command.ObjectId);
    } else {
      chosen->Forget();
    }
    co_await writeAll(socket, asio::buffer(protocol::statusDeleted));
    co_return;
  }
  if (command.Command != "g" || chosen == nullptr) co_return;

  cache::GetResult got = co_await chosen->Get(command.ObjectId, command.Key);
  if (got.error == cache::GetError::loadFailed) co_return;  // not served: the client asks the database
  if (got.error != cache::GetError::none) {
    co_await writeAll(socket, asio::buffer(protocol::statusNotFound));
    co_return;
  }
  const auto& values = got.values->Values;
  size_t size = protocol::encodedSize(values);
  std::string large;
  char* out = scratch;  // the request's bytes are no longer needed
  if (size > sizeof scratch) {
    large.resize(size);
    out = large.data();
  }
  char* end = protocol::encodeValueList(values, out);
  if (static_cast<size_t>(end - out) != size) fatalLine("encode reply: encoded size mismatch");
  co_await writeAll(socket, asio::buffer(out, size));
}

}  // namespace metacached::service
