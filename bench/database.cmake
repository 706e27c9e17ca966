# The database handle's cold load against the same statement run directly on Connector/C.
metacached_bench(database_bench database_bench.cc LIBS database testsupport)
# Many objects with one statement against one by one, and one "m" request of warm objects.
metacached_bench(multi_get_bench multi_get_bench.cc LIBS cache database testsupport)
