# metacached_link_allocator(target)
# Links jemalloc into `target` (the daemon), with the settings in
# service/jemalloc_settings.cc: its freed pages go back to the system within a second,
# also where evicted small objects lay between others, which the C library's heap keeps
# (docs/performance.md, "Memory given back"). Not under a sanitizer, whose allocator
# replaces every other, nor with -DMETACACHED_JEMALLOC=OFF.
function(metacached_link_allocator target)
  if(NOT METACACHED_JEMALLOC OR sanitizers)
    return()
  endif()
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/service/jemalloc_settings.cc)
  target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
endfunction()
