# The allocator of the node's executable.
#
# glibc's malloc gives each thread that finds an arena locked an arena of its own (up to eight
# per core) and keeps the freed space of every one: a node whose RPC workers have once read
# large or hostile bodies stays at several times its live heap for good. jemalloc returns the
# pages freed in each of its arenas to the system from a background thread a fraction of a
# second after they fall free, at glibc's speed on the apply loop and the RPC server.
# bench/allocator_compare.py measures the choices side by side.
#
# Only the executable links it (the library replaces malloc for the whole process, so the
# shared libraries it loads use it too); the test suites and benchmarks keep glibc's, and
# bench/allocator_compare.py gives them each allocator through the environment. Under the
# sanitizers AddressSanitizer or ThreadSanitizer replaces malloc itself, so nothing is linked there. valgrind and
# heaptrack see the linked library's allocations as they see glibc's; -DTESMIR_MALLOC=glibc
# builds a node without it.
set(TESMIR_MALLOC "jemalloc" CACHE STRING "Allocator linked into tesmir-node: jemalloc or glibc")
set_property(CACHE TESMIR_MALLOC PROPERTY STRINGS jemalloc glibc)
if(NOT TESMIR_MALLOC MATCHES "^(jemalloc|glibc)$")
  message(FATAL_ERROR "TESMIR_MALLOC is jemalloc or glibc, not '${TESMIR_MALLOC}'")
endif()

# Links the chosen allocator, with its settings, into `target` (an executable).
function(tesmir_link_malloc target)
  set(chosen ${TESMIR_MALLOC})
  if(TESMIR_SANITIZE OR TESMIR_SANITIZE_THREAD OR TESMIR_FUZZ)
    set(chosen glibc)
  endif()
  if(chosen STREQUAL "jemalloc")
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/node/malloc_settings.cpp)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
