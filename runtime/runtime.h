// The runtime: which thread runs what, and the pieces that make it so.
//
// The main thread runs start-up, makes the listening socket and gives each event loop a
// dup of it, listens, and from then on only waits. Each event loop is one thread
// running its own io_context, and accepts its own connections (EventLoops): a client's
// connect wakes one loop, which accepts the connection and runs its task (Task,
// running handleConnection) at once, on its own thread; from then on every step of it
// runs there: its reads and writes (ClientConnection's awaiters), its cache hits, and
// every resumption after a wait. So a request wakes one thread, not an accept thread
// and then a loop. Which loop: the listener is in every loop's epoll set with
// EPOLLEXCLUSIVE (ExclusiveWakeup), so the kernel wakes one loop that is asleep and
// none that is busy; registered the way Asio does it, without the flag, every sleeping
// loop woke per connection (8 loops, one connection at a time: 7.96 sleeps of the loops
// per connection against 1.00; runtime/event_loops_test.cc). A leader/follower scheme
// would hand the listener from loop to loop, a wake-up of its own per hand-over.
//
// A get that misses the cache suspends the task; the load runs on a load thread of the
// cache (concurrency/load_pool.h), which holds no task and, when the load ends, calls each
// waiting task's Wakeup (common/wakeup.h): that posts the task back to its own loop. A waiting task therefore holds no thread,
// and no task ever runs on a load thread or on a loop other than its own. What a task
// waits for on its socket meanwhile (its client's hang-up during a load, unlessHangUp;
// room for the next part of a large reply, writeFrom) also completes on its loop.
#pragma once

#include "runtime/client_connection.h"
#include "runtime/event_loops.h"
#include "runtime/task.h"
