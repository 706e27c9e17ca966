# Cache benchmarks: gets of loaded objects across threads, memory per object, and (with
# the database target and a running test database) the cold load against Connector/C.
metacached_bench(cache_bench cache_bench.cc LIBS cache runtime)
if(TARGET database)
  target_compile_definitions(cache_bench PRIVATE METACACHED_BENCH_DATABASE=1)
  target_link_libraries(cache_bench PRIVATE database testsupport PkgConfig::MARIADB)
endif()
