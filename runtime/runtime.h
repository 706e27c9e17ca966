// The runtime: which thread runs what, and the pieces that make it so.
//
// The main thread runs start-up, then the accept loop: a blocking accept that hands
// each new connection to one of the event loops (EventLoops, the first one that is not
// busy; while all of them are far behind, it waits for one to catch up). Each event
// loop is one thread running its own io_context; the connection's task (Task, running
// handleConnection) is made on that thread, and from then on every step of it runs
// there: its reads and writes (ClientConnection's awaiters), its cache
// hits, and every resumption after a wait. A get that misses the cache suspends the
// task; the load runs on a load thread of the cache (cache/load_pool.h), which holds no
// task and, when the load ends, calls each waiting task's Wakeup (common/wakeup.h):
// that posts the task back to its own loop. A waiting task therefore holds no thread,
// and no task ever runs on a load thread or on a loop other than its own. What a task
// waits for on its socket meanwhile (its client's hang-up during a load, unlessHangUp;
// room for the next part of a large reply, writeFrom) also completes on its loop.
#pragma once

#include "runtime/client_connection.h"
#include "runtime/event_loops.h"
#include "runtime/task.h"
