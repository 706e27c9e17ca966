# A web host on a replica: the window from the replica applying a write to the daemon
# answering fresh, and a follower's cost to the server it follows. Run by hand.
add_executable(replica_bench replica_bench.cc)
target_link_libraries(replica_bench PRIVATE testsupport PkgConfig::MARIADB Threads::Threads)
