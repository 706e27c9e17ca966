# The database handle's cold load against the same statement run directly on Connector/C.
metacached_bench(database_bench database_bench.cc LIBS database testsupport)
