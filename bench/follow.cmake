# metacached-follow's figures: the commit-visibility window, lag, a large transaction
# and CPU, with the real follower and daemons. A plain executable, run by hand.
add_executable(follow_bench follow_bench.cc)
target_link_libraries(follow_bench PRIVATE testsupport protocol PkgConfig::MARIADB Threads::Threads)
