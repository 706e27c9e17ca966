# Cache benchmarks: gets of loaded objects across threads, memory per object, and (with
# a running test database) the cold load against Connector/C.
metacached_bench(cache_bench cache_bench.cc LIBS cache runtime database testsupport PkgConfig::MARIADB)
