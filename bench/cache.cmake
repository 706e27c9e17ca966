# Cache benchmarks: gets of loaded objects across threads, memory per object, and (with
# a running test database) the cold load against Connector/C.
metacached_bench(cache_bench cache_bench.cc LIBS cache runtime database testsupport PkgConfig::MARIADB)
# Miss ratios of the eviction against an exact LRU and a FIFO on the same traces.
metacached_bench(eviction eviction.cc LIBS cache)
