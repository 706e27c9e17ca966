# Load tools for the comparison runs (bench/compare, bench/large_replies): the load
# generator, the floor server and the slow-reader client. Plain executables, not Google
# Benchmark programs.
add_executable(loadgen loadgen.cc)
target_link_libraries(loadgen PRIVATE common PkgConfig::MARIADB Threads::Threads)

add_executable(floor floor.cc)
target_link_libraries(floor PRIVATE common Threads::Threads)

add_executable(slow_readers slow_readers.cc)
target_link_libraries(slow_readers PRIVATE common testsupport Threads::Threads)

# The delaying TCP proxy of the WordPress benchmark (bench/wordpress): a database on
# another host.
add_executable(delay_proxy delay_proxy.cc)
target_link_libraries(delay_proxy PRIVATE common Threads::Threads)
