// The socket service.
#include "service/socket_service.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cache/loader.h"
#include "cache/metadata_cache.h"
#include "common/cores.h"
#include "common/counters.h"
#include "common/log.h"
#include "common/no_destructor.h"
#include "database/handle.h"
#include "database/loop_query.h"
#include "runtime/runtime.h"
#include "service/caches.h"
#include "service/connection.h"
#include "service/request_limits.h"
#include "service/socket_path.h"
#include "service/startup.h"

namespace metacached::service {

namespace {

constexpr int largeBlockBytes = 256 * 1024;

// Lets the daemon hold as many connections as the hard limit allows.
void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

void runSocketService() {
  // Blocks of this size and more are mapped on their own and unmapped when freed, so a
  // large block that a connection or a deleted object gave back leaves the process at
  // once. Without a fixed threshold the allocator raises it to the largest block freed
  // so far, and every later large block then stays in the heap after its free.
  (void)::mallopt(M_MMAP_THRESHOLD, largeBlockBytes);
  static NoDestructor<cache::MemoryBudget> budget(maxMemory);  // every cache together
  static NoDestructor<std::unique_ptr<cache::MetadataCache>> UC(
      cache::makeDbCache(database::MetaType::user, prefix, 1, *budget));
  static NoDestructor<std::unique_ptr<cache::MetadataCache>> PC(
      cache::makeDbCache(database::MetaType::post, prefix, 1, *budget));
  static NoDestructor<SiteCaches> sites(prefix, *budget);
  static NoDestructor<Caches> caches(Caches{**UC, **PC, *sites, prefix, database::db->settings().database});

  // Everything that can fail for want of resources comes before the socket path is
  // touched, so that a failed start leaves an earlier run's socket in place. The loops'
  // threads are idle until they are told to accept, once the socket listens: none of
  // them creates a file while the listener clears the file-creation mask for its bind.
  raiseOpenFileLimit();
  static NoDestructor<runtime::EventLoops> loops(usableCores());  // one event loop per core
  runtime::IncompleteRequests& incomplete = incompleteRequests();  // starts its timer
  auto made = UnixSocketFor::make(sockpath);
  if (!made) fatalLine(made.error());
  loops->share(made->descriptor());  // each loop's own descriptor of it

  if (Status cleared = clearSocketPath(sockpath); !cleared) fatalLine(cleared.error());
  auto listening = std::move(made.value()).bindAndListen();
  if (!listening) fatalLine(listening.error());
  UniqueFd listener = std::move(listening.value());

  // The main thread's part ends here: from now on the loops accept for themselves.
  loops->accept({
      // The task is made on its loop's thread: its frame is then allocated and freed by
      // the same thread, which keeps the allocator from locking across threads.
      .accepted =
          [served = caches.get()](asio::io_context& loop, UniqueFd fd) {
            counters::add(counters::Event::connectionsAccepted);
            startHere(loop, handleConnection(runtime::ClientConnection(loop, std::move(fd)), *served));
          },
      .failed =
          [&incomplete](int error) {
            logRepeated(std::string("accept unix ") + sockpath + ": " + std::strerror(error));
            counters::add(counters::Event::acceptsPaused);
            // Out of descriptors: the oldest connections still waiting for their requests
            // go first, so that the next accept finds one free, and a client that sends
            // its request at once is served before a crowd that sends nothing.
            return (error == EMFILE || error == ENFILE) && incomplete.cutOldest(cutsPerShortage, shortageSpares) > 0;
          },
      // The loads that its gets start run on the loop itself.
      .started = [](asio::io_context& loop) { database::useLoopHere(loop); },
  });
  for (;;) ::pause();
}

}  // namespace metacached::service
