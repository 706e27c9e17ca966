// Waiting in a test for an event that a loaded machine may bring late.
#pragma once

#include <chrono>
#include <thread>

namespace metacached::testsupport {

// Polls `done` every `step` until it holds or `limit` has passed; whether it holds. The
// limit only ends a broken run: on a loaded machine the event comes late, not never.
template <class Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(60),
               std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace metacached::testsupport
