// Event-loop threads.
#include "service/event_loops.h"

#include <asio/executor_work_guard.hpp>
#include <asio/local/stream_protocol.hpp>

namespace metacached::service {

struct EventLoops::Loop {
  // Concurrency hint 1: only this loop's thread runs it (other threads only post to it).
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread;
};

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // Makes the loop's reactor (an epoll, an eventfd and a timerfd) now. Made lazily, by
    // the first connection given to the loop, it throws from the accept loop and ends
    // the process when descriptors have run out.
    { asio::local::stream_protocol::socket warm(loop->context); }
    loop->thread = std::thread([context = &loop->context] { context->run(); });
    loops.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() {
  for (auto& loop : loops) {
    loop->work.reset();
    loop->context.stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
}

asio::io_context& EventLoops::next() {
  asio::io_context& chosen = loops[cursor]->context;
  cursor = cursor + 1 == loops.size() ? 0 : cursor + 1;
  return chosen;
}

}  // namespace metacached::service
