// The socket service: the caches, the socket, and the event loops that accept on it.
#pragma once

namespace metacached::service {

// Runs for the rest of the process's life, in the calling thread, after start-up:
// creates the user cache and the post cache, starts the event loops and makes the
// listening socket, then (nothing that can fail for want of resources being left)
// clears the socket path, listens there with a socket file of mode 0777, and lets the
// event loops accept connections on it; the calling thread then only waits. A failure
// of any of these steps is a fatal line (exit 1); one before the clearing leaves the
// socket path as it was.
[[noreturn]] void runSocketService();

}  // namespace metacached::service
