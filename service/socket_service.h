// The socket service: the caches, the socket, and the accept loop.
#pragma once

namespace metacached::service {

// Runs for the rest of the process's life, in the calling thread, after start-up:
// creates the user cache and the post cache, clears the socket path, listens there,
// makes the socket file 0777, starts the event loops and accepts connections without
// end. A failure to clear the path or to listen is a fatal line (exit 1).
[[noreturn]] void runSocketService();

}  // namespace metacached::service
