# Reliability tests of the daemon (faults of the database, floods, hostile clients,
# overload, a soak) and the option-parser fuzzer. Included from service/CMakeLists.txt.

# The parser is compiled into the target itself, so that a fuzzing build instruments it.
metacached_fuzzer(options_fuzz options_fuzz.cc options.cc ${PROJECT_SOURCE_DIR}/common/flags.cc LIBS database_dsn)

# End to end against the real daemon and MariaDB. Sanitizer builds run shorter loops
# and a smaller crowd of connections.
metacached_test(service_fault_test fault_test.cc LIBS testsupport LABELS e2e TIMEOUT 600)
metacached_test(service_flood_test flood_test.cc LIBS testsupport LABELS e2e TIMEOUT 600)
metacached_test(service_soak_test soak_test.cc LIBS testsupport LABELS e2e TIMEOUT 900)
metacached_test(service_overload_test overload_test.cc LIBS testsupport cache LABELS e2e TIMEOUT 600)
metacached_test(service_gone_clients_test gone_clients_test.cc LIBS testsupport ctl LABELS e2e TIMEOUT 600)
metacached_test(service_incomplete_requests_test incomplete_requests_test.cc LIBS testsupport LABELS e2e TIMEOUT 600)
metacached_test(service_large_reply_test large_reply_test.cc LIBS testsupport LABELS e2e TIMEOUT 600)
if(METACACHED_TESTS AND sanitizers)  # the sanitizers of the build, a fuzzing one's too
  foreach(t service_fault_test service_flood_test service_soak_test service_overload_test
          service_gone_clients_test service_incomplete_requests_test
          service_large_reply_test)
    target_compile_definitions(${t} PRIVATE METACACHED_SANITIZED)
  endforeach()
endif()
