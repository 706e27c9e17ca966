// The list of incomplete requests and its bounds.
#include "runtime/incomplete_requests.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <string>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace metacached::runtime {

IncompleteRequests::IncompleteRequests(size_t budgetBytes, Clock::duration timeLimit, Texts t)
    : budget(budgetBytes), limit(timeLimit), texts(std::move(t)) {
  try {
    timer = std::thread([this] { keepTimeLimit(); });
  } catch (const std::system_error& e) {
    fatalLine(std::string("incomplete requests: starting the timer: ") + e.what());
  }
}

IncompleteRequests::~IncompleteRequests() {
  {
    std::lock_guard hold(mutex);
    stopping = true;
  }
  changed.notify_one();
  timer.join();
}

void IncompleteRequests::waiting(Entry& entry, int fd, std::span<char> pages) {
  size_t cuts = 0;
  {
    std::lock_guard hold(mutex);
    if (entry.wasCut.load(std::memory_order_relaxed)) return;
    if (!entry.listed) {
      entry.fd = fd;
      entry.since = Clock::now();
      entry.listed = true;
      entry.older = newest;
      (newest != nullptr ? newest->newer : oldest) = &entry;
      newest = &entry;
      if (count++ == 0) changed.notify_one();  // the timer has nothing to wait for yet
    }
    total += pages.size() - entry.pages.size();
    entry.pages = pages;
    // Oldest first, of those that hold pages: cutting one that holds none frees
    // nothing, and may refuse a client whose request is only just coming. The entry
    // itself is the one that is still growing.
    for (Entry* e = oldest; e != nullptr && total > budget;) {
      Entry* next = e->newer;
      if (e != &entry && !e->pages.empty()) {
        cut(*e);
        ++cuts;
      }
      e = next;
    }
  }
  for (; cuts > 0; --cuts) logRepeated(texts.budget);
}

size_t IncompleteRequests::cutOldest(size_t n, Clock::duration spared) {
  size_t cuts = 0;
  {
    std::lock_guard hold(mutex);
    const Clock::time_point listedBefore = Clock::now() - spared;
    // Oldest first: once one is too young to cut, so are all after it.
    for (; cuts < n && oldest != nullptr && oldest->since <= listedBefore; ++cuts) cut(*oldest);
  }
  for (size_t i = 0; i < cuts; ++i) logRepeated(texts.descriptors);
  return cuts;
}

size_t IncompleteRequests::listed() {
  std::lock_guard hold(mutex);
  return count;
}

size_t IncompleteRequests::bytesHeld() {
  std::lock_guard hold(mutex);
  return total;
}

void IncompleteRequests::leave(Entry& entry) {
  std::lock_guard hold(mutex);
  unlink(entry);
}

void IncompleteRequests::unlink(Entry& entry) {
  if (!entry.listed) return;  // never waited, or cut
  (entry.older != nullptr ? entry.older->newer : oldest) = entry.newer;
  (entry.newer != nullptr ? entry.newer->older : newest) = entry.older;
  entry.listed = false;
  --count;
  total -= entry.pages.size();
}

void IncompleteRequests::cut(Entry& entry) {
  unlink(entry);
  entry.wasCut.store(true, std::memory_order_release);
  // Listed, so the descriptor is still the connection's (its task has not left).
  (void)::shutdown(entry.fd, SHUT_RDWR);
  // The task frees the mapping itself when it ends; its pages go now.
  if (!entry.pages.empty()) (void)::madvise(entry.pages.data(), entry.pages.size(), MADV_DONTNEED);
}

void IncompleteRequests::keepTimeLimit() {
  std::unique_lock hold(mutex);
  while (!stopping) {
    if (oldest == nullptr) {
      changed.wait(hold);
      continue;
    }
    Clock::time_point due = oldest->since + limit;
    if (Clock::now() < due) {
      // Entries are listed in the order of their first wait: the oldest is due first.
      changed.wait_until(hold, due);
      continue;
    }
    cut(*oldest);
    hold.unlock();
    logRepeated(texts.timeLimit);
    hold.lock();
  }
}

}  // namespace metacached::runtime
