// The follower's client of the daemon's socket: deletes of objects and forgets of
// whole caches, each a request on a connection of its own, many at once.
//
// Thread-safe: deliver() keeps its connections to itself; only the record of whether
// the daemon was last seen answering is shared, so that a change is logged once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "follow/transaction.h"

namespace metacached::follow {

// The daemon's requests for `invalidation`: a forget ("f") per forgotten cache, then a
// delete ("d") per object of the others.
std::vector<std::string> daemonRequests(const Invalidation& invalidation);

class DaemonClient {
 public:
  struct Limits {
    std::chrono::milliseconds answer{2000};  // for one request, from connect to "200"
    unsigned inFlight = 32;                  // requests under way at once
  };
  DaemonClient(std::string sockpath, Limits limits);

  enum class Outcome {
    confirmed,  // the daemon answered "200" to every request
    absent,     // no daemon listens on the socket: it holds nothing to delete
  };
  // Sends every request and returns once each is confirmed, or once the daemon is
  // found not running. A request the daemon does not answer in time, or answers with
  // anything but "200", is sent again until it is confirmed: none is ever dropped.
  // Logs one line when the daemon stops answering or goes away, one when it is back.
  Outcome deliver(const std::vector<std::string>& requests);

 private:
  void noteAnswering();
  std::string sockpath;
  Limits limits;
  enum class Seen { answering, absent, silent };
  std::atomic<Seen> seen{Seen::answering};
};

}  // namespace metacached::follow
