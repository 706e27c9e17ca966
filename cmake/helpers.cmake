# metacached_test(NAME src... LIBS lib...)
# Builds one GoogleTest executable from the listed sources and registers it with CTest.
# Tests that need the throwaway database read its settings from the environment that
# scripts/test-db prints, and skip themselves when it is absent.
function(metacached_test name)
  if(NOT METACACHED_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "METACACHED_BIN=$<TARGET_FILE:metacached>;METACACHED_FOLLOW_BIN=$<TARGET_FILE:metacached-follow>;METACACHED_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# metacached_fuzz_coverage(lib...)
# libFuzzer steers by the coverage of all the code a fuzzer reaches, not only its own
# file: compiles the listed libraries and the ones they link with coverage counters.
# Only those: clang 14 cannot place the counters of coroutine code ("Cannot represent a
# difference across sections"), and no fuzzer reaches the coroutines.
function(metacached_fuzz_coverage)
  foreach(lib ${ARGN})
    if(NOT TARGET ${lib})
      continue()  # a plain library name such as "m": nothing of ours to compile
    endif()
    get_target_property(type ${lib} TYPE)
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(done ${lib} METACACHED_FUZZ_COVERAGE)
    if(type STREQUAL "INTERFACE_LIBRARY" OR imported OR done)
      continue()
    endif()
    set_target_properties(${lib} PROPERTIES METACACHED_FUZZ_COVERAGE ON)
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
    get_target_property(deps ${lib} LINK_LIBRARIES)
    if(deps)
      metacached_fuzz_coverage(${deps})
    endif()
  endforeach()
endfunction()

# metacached_fuzzer(NAME src... LIBS lib...)
# With METACACHED_FUZZ (clang) the target links libFuzzer; otherwise it links a small
# replay main, and a CTest test runs it over the stored corpus in fuzz/corpus/NAME.
function(metacached_fuzzer name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  if(METACACHED_FUZZ)
    add_executable(${name} ${F_UNPARSED_ARGUMENTS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)  # the sanitizers come from the top level
    metacached_fuzz_coverage(${F_LIBS})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  elseif(METACACHED_TESTS)
    add_executable(${name}_replay ${F_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cc)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS})
    target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${corpus})
  endif()
endfunction()
