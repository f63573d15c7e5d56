# ccache and mold are used when the machine has them; neither is required. A launcher given on
# the command line (-DCMAKE_CXX_COMPILER_LAUNCHER=..., e.g. one that times each compile) wins.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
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
