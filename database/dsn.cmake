# The connection-string parser: text to Settings, with the collation table, durations,
# percent-decoding and the time-zone lookup it needs. No MariaDB client here.
add_library(database_dsn STATIC dsn.cc collations.cc duration.cc percent.cc time_zone.cc schema.cc)
target_include_directories(database_dsn PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(database_dsn PUBLIC common)

metacached_test(database_dsn_test dsn_test.cc collations_test.cc duration_test.cc percent_test.cc
  time_zone_test.cc schema_test.cc LIBS database_dsn)
metacached_fuzzer(dsn_fuzz dsn_fuzz.cc LIBS database_dsn)
