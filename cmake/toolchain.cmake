# ccache and mold are used when the machine has them; neither is required. A launcher given on
# the command line (-DCMAKE_CXX_COMPILER_LAUNCHER=..., e.g. one that times each compile) wins.
find_program(CCACHE_PROGRAM ccache)
find_program(ENV_PROGRAM env)
set(TESMIR_CCACHE_LAUNCHER OFF)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  # The C++ compiles take a precompiled header (tesmir.cmake), which the cache serves only
  # with this sloppiness; it is set here, for this build's compiles alone, in place of any
  # the user's configuration or environment names. No source of ours reads __DATE__ or __TIME__.
  if(ENV_PROGRAM)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${ENV_PROGRAM}" "CCACHE_SLOPPINESS=pch_defines,time_macros" "${CCACHE_PROGRAM}")
    set(TESMIR_CCACHE_LAUNCHER ON)
  endif()
endif()
find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options("-fuse-ld=mold")
endif()

# Boost 1.74 recognises C++20 coroutines under clang only through the old coroutines TS, so its
# `awaitable` would vanish from the clang build (the fuzz tree); clang 19 has the standard ones.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
endif()

# Debug information in the optimised builds. "full" is what a debugger wants; "lines" keeps the
# line tables only, which is enough for backtraces, sanitizer reports and profiles, and compiles
# the template-heavy code in about two thirds of the time. The test script builds with "lines".
set(TESMIR_DEBUG_INFO full CACHE STRING "Debug information in RelWithDebInfo and Debug builds: full or lines")
set_property(CACHE TESMIR_DEBUG_INFO PROPERTY STRINGS full lines)
if(TESMIR_DEBUG_INFO STREQUAL "lines")
  # Comes after the build type's -g on the command line, so it wins.
  add_compile_options("$<$<AND:$<CONFIG:RelWithDebInfo,Debug>,$<COMPILE_LANGUAGE:C,CXX>>:-g1>")
elseif(NOT TESMIR_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "TESMIR_DEBUG_INFO is full or lines, not '${TESMIR_DEBUG_INFO}'")
endif()
