// The event loops: N threads, each running its own io_context, fed round-robin.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace metacached::service {

class EventLoops {
 public:
  // Starts `count` threads (at least one), each running its own loop until the process ends.
  explicit EventLoops(unsigned count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loop that should take the next connection. Called by the accept thread only.
  asio::io_context& next();

  unsigned size() const { return static_cast<unsigned>(loops.size()); }

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops;
  unsigned cursor = 0;  // accept thread only
};

}  // namespace metacached::service
