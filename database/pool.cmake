# The database handle: a connection pool on MariaDB Connector/C (target database).
add_library(database STATIC handle.cc pool.cc connection.cc connection_steps.cc diagnostics.cc loop_query.cc)
target_include_directories(database PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(database PUBLIC common concurrency asio database_dsn PkgConfig::MARIADB Threads::Threads)

metacached_test(database_handle_test handle_test.cc LIBS database testsupport)
metacached_test(database_connection_test connection_test.cc diagnostics_test.cc LIBS database testsupport)
metacached_test(database_loop_query_test loop_query_test.cc LIBS database testsupport)
metacached_test(tcp_proxy_test tcp_proxy_test.cc LIBS testsupport)
metacached_test(database_under_way_test under_way_test.cc LIBS testsupport LABELS e2e TIMEOUT 600)
