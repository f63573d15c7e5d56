# Every folder under src/ is one static library; its sources are picked up by glob so that
# adding a file needs no build edit.
set(TESMIR_WARNINGS -Wall -Wextra)
# A function of a library or of a suite that no header declares does not compile. The sources
# of a batch are one translation unit, where such a function stands in the scope of every later
# source: a later source's unqualified call can reach it instead of the function that source's
# own header declares, and nothing says so. A helper belongs in an anonymous namespace, a
# function other sources call in a header. GCC's check: the clang tree builds the fuzz targets,
# whose library sources the GCC tree holds to it; programs of one source (tools, benchmarks,
# fuzz targets) share no batch and are left out.
set(TESMIR_DECLARED $<$<CXX_COMPILER_ID:GNU>:-Werror=missing-declarations>)
option(TESMIR_UNITY "Compile the test suites and the stable libraries in batches of sources" ON)

include(${CMAKE_CURRENT_LIST_DIR}/unity_groups.cmake)

# The sources that may share a batch, one scope at a time, for the test that reads them for
# names two of them would both define (tests/state/engine/one_door_batches_test.cpp): a library
# cut into plain batches is one scope, a grouped folder another. Every scope is noted whatever
# this tree batches (TESMIR_UNITY, TESMIR_UNITY_WHOLE), so that any tree's test holds the rules
# of every build. `how` is "batch" or "groups <count>", and "groups <count> whole" for a folder
# only a whole build batches (a tree configured by hand compiles its sources alone); GROUPS gives
# each source's group.
set_property(GLOBAL PROPERTY TESMIR_UNITY_SCOPES "")
function(tesmir_unity_scope scope how)
  cmake_parse_arguments(ARG "" "" "SOURCES;GROUPS" ${ARGN})
  set(lines "scope ${scope} ${how}")
  if(how MATCHES "^groups ")
    foreach(src group IN ZIP_LISTS ARG_SOURCES ARG_GROUPS)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      list(APPEND lines "${group} ${rel}")
    endforeach()
  else()
    foreach(src ${ARG_SOURCES})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      list(APPEND lines "- ${rel}")
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY TESMIR_UNITY_SCOPES ${lines})
endfunction()
function(tesmir_write_unity_scopes)
  get_property(lines GLOBAL PROPERTY TESMIR_UNITY_SCOPES)
  set(text "cmake ${CMAKE_COMMAND}\n")
  foreach(line ${lines})
    string(APPEND text "${line}\n")
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/unity_scopes.txt)
  set(old "")
  if(EXISTS ${out})
    file(READ ${out} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${out} "${text}")
  endif()
endfunction()
# Written once every folder has been read.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tesmir_write_unity_scopes)

# Unity builds of the libraries: as for the test suites below, a library's sources are compiled
# in batches, each batch one translation unit, so that the headers they share (the core types,
# the codecs, Asio in the network and node folders) are parsed and their inline code generated
# once per batch. The same rules hold for a source in such a library: its file-scope names (an
# anonymous namespace too) must differ from every other source's in the library, a using-
# directive stays inside a function, and a macro it defines is #undef'd at its end. A source
# that cannot share a scope, or that is compiled on its own on purpose (one that alone takes a
# heavy header, explicit instantiations split for parallel builds, code built for other
# instruction sets), is named in the library's SKIP list. Libraries that many changes touch at
# once are not batched: there, which sources share a batch would change with every file added.
set(TESMIR_UNITY_SRC_BATCH 8 CACHE STRING "Library sources per batch in unity builds (0: one batch per library)")
function(tesmir_unity_library name)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  get_target_property(srcs ${name} SOURCES)
  set(batched "")
  set(alone "")
  foreach(src ${srcs})
    # Generated sources (protobuf, embedded bytes) keep their own translation units.
    set(skip OFF)
    if(src MATCHES "\\.pb\\.cc$" OR NOT src MATCHES "^${PROJECT_SOURCE_DIR}/src/")
      set(skip ON)
    endif()
    foreach(pattern ${ARG_SKIP})
      if(src MATCHES "${pattern}")
        set(skip ON)
      endif()
    endforeach()
    if(skip)
      list(APPEND alone ${src})
    elseif(src MATCHES "\\.cpp$")
      list(APPEND batched ${src})
    endif()
  endforeach()
  tesmir_unity_scope(${name} batch SOURCES ${batched})
  if(NOT TESMIR_UNITY)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESMIR_UNITY_SRC_BATCH})
  # GCC warns of a type with linkage that holds a type of an anonymous namespace when the type is
  # not in the main file, as a header's would be; in a batch every source is such a file, and its
  # classes and coroutine frames would warn though each is compiled exactly once.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(alone)
    set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# Grouped unity builds, for a library whose folders gain files often: each source of the named
# subfolders joins one of the batches of its subfolder, dealt by a hash of its file name
# (unity_groups.cmake), so a file added later joins one batch and leaves every other batch as it
# was (the plain batches above are cut from the sorted source list, where one new file moves the
# cut of every batch after it). A subfolder has GROUPS batches, or the count GROUPS_OF gives it
# ("GROUPS_OF engine 3 families/deeds 2"): a count changes only by an edit of the call, never
# because a folder gained a source. The scope rules of the batches above hold for these sources
# too. BASE names the folder SUBDIRS are under when it is not the calling one: a target elsewhere
# that compiles a library's sources again (the fuzz targets) gets the library's own batches.
# WHOLE marks the folders only a whole build batches; SCOPE_ONLY notes the scopes for the test
# without batching (those folders in a tree configured by hand).
function(tesmir_unity_groups name)
  cmake_parse_arguments(ARG "SCOPE_ONLY;WHOLE" "GROUPS;BASE" "SUBDIRS;SKIP;GROUPS_OF" ${ARGN})
  if(NOT ARG_BASE)
    set(ARG_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT ARG_GROUPS)
    set(ARG_GROUPS 1)
  endif()
  set(batch ON)
  if(NOT TESMIR_UNITY OR ARG_SCOPE_ONLY)
    set(batch OFF)
  endif()
  if(batch)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  get_target_property(srcs ${name} SOURCES)
  foreach(sub ${ARG_SUBDIRS})
    # "." is the library's own folder, without its subfolders; a subfolder's own subfolders
    # (records/<family>/) join its groups.
    if(sub STREQUAL ".")
      set(pattern "^${ARG_BASE}/[^/]+\\.cpp$")
      set(tag top)
    else()
      set(pattern "^${ARG_BASE}/${sub}/.+\\.cpp$")
      string(REPLACE "/" "_" tag ${sub})
    endif()
    set(groups ${ARG_GROUPS})
    list(FIND ARG_GROUPS_OF ${sub} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET ARG_GROUPS_OF ${at} groups)
    endif()
    set(members "")
    foreach(src ${srcs})
      if(src MATCHES "${pattern}")
        set(skip OFF)
        foreach(skip_pattern ${ARG_SKIP})
          if(src MATCHES "${skip_pattern}")
            set(skip ON)
          endif()
        endforeach()
        if(NOT skip)
          list(APPEND members ${src})
        endif()
      endif()
    endforeach()
    tesmir_unity_deal(dealt ${groups} ${members})
    set(how "groups ${groups}")
    if(ARG_WHOLE)
      string(APPEND how " whole")
    endif()
    tesmir_unity_scope(${name}:${tag} "${how}" SOURCES ${members} GROUPS ${dealt})
    if(batch)
      foreach(src group IN ZIP_LISTS members dealt)
        set_source_files_properties(${src} PROPERTIES UNITY_GROUP "${tag}_${group}" SKIP_UNITY_BUILD_INCLUSION OFF)
      endforeach()
    endif()
  endforeach()
endfunction()

# Whole builds batch the folders most edits land in too. In a tree configured by hand the database
# core, the engine, the verb families and the RPC method bodies keep one translation unit per
# source, so an edit there rebuilds that one source; a build that compiles everything once (the
# test script's: -DTESMIR_UNITY_WHOLE=ON) compiles each such folder in grouped batches: one per
# folder, or the count GROUPS_OF names for a folder large enough to want several (a batch of
# about a dozen sources keeps the build's cores busy). -DTESMIR_UNITY_WHOLE_ONE_BATCH=ON makes
# each folder one batch. A folder's sources never share a batch with another folder's, so the
# scope rules of the batches above hold among the sources of one folder: its file-scope names
# (an anonymous namespace too) must differ, and a helper two of its sources need lives in one
# place.
option(TESMIR_UNITY_WHOLE "Batch also the engine, the verb families, the database core and the RPC bodies" OFF)
option(TESMIR_UNITY_WHOLE_ONE_BATCH "Compile each folder of a whole build as one batch" OFF)
function(tesmir_unity_whole name)
  cmake_parse_arguments(ARG "" "BASE" "SUBDIRS;SKIP;GROUPS_OF" ${ARGN})
  set(args WHOLE SUBDIRS ${ARG_SUBDIRS} SKIP ${ARG_SKIP})
  if(ARG_BASE)
    list(APPEND args BASE ${ARG_BASE})
  endif()
  if(NOT TESMIR_UNITY_WHOLE_ONE_BATCH)
    list(APPEND args GROUPS_OF ${ARG_GROUPS_OF})
  endif()
  if(NOT TESMIR_UNITY OR NOT TESMIR_UNITY_WHOLE)
    list(APPEND args SCOPE_ONLY)
  endif()
  tesmir_unity_groups(${name} ${args})
endfunction()

# Precompiled standard headers. C++23's standard headers alone are tens of thousands of lines
# that every translation unit parses again; a precompiled header of the set most sources take
# pays that once. The libraries share one (compiled in a target of its own with their flags),
# the suites another (with the test flags and gtest): a header is precompiled for one set of
# flags, and GCC refuses one built for other flags, with the -Winvalid-pch warning CMake adds.
# GCC only: clang (the fuzz tree) builds without. -DTESMIR_PCH=OFF builds without it too, which
# shows a source that forgot an include the precompiled header had been giving it.
option(TESMIR_PCH "Compile the libraries and suites with a precompiled header of the standard set" ON)
set(TESMIR_PCH_HEADERS
  <algorithm> <array> <atomic> <bit> <charconv> <chrono> <compare> <cstddef> <cstdint> <cstring>
  <deque> <expected> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span>
  <string> <string_view> <tuple> <type_traits> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)
set(TESMIR_PCH_TEST_HEADERS ${TESMIR_PCH_HEADERS}
  <filesystem> <fstream> <random> <sstream> <thread> <gtest/gtest.h>)
set(TESMIR_PCH_ON OFF)
if(TESMIR_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(TESMIR_PCH_ON ON)
  set(TESMIR_PCH_ANCHOR ${PROJECT_BINARY_DIR}/pch_anchor.cpp)
  if(NOT EXISTS ${TESMIR_PCH_ANCHOR})
    file(WRITE ${TESMIR_PCH_ANCHOR} "// The translation unit the shared precompiled headers are built beside.\n")
  endif()
  # Built with what every library compiles with; the libraries take it with REUSE_FROM.
  add_library(tesmir_pch OBJECT ${TESMIR_PCH_ANCHOR})
  target_compile_options(tesmir_pch PRIVATE ${TESMIR_WARNINGS})
  target_link_libraries(tesmir_pch PRIVATE fmt::fmt)
  target_precompile_headers(tesmir_pch PRIVATE ${TESMIR_PCH_HEADERS})
endif()

# `name` compiles with the shared precompiled header: the libraries' (LIBRARY) or the suites'
# (TESTS, made in tests/ once gtest is found). The compiler cache takes a compile with a
# precompiled header only when told to ignore what it cannot see through one (the macros the
# header defines, __DATE__ and __TIME__ inside it: toolchain.cmake) and, for GCC, with
# -fpch-preprocess, which leaves the header's use in the preprocessed text it hashes.
function(tesmir_use_pch name kind)
  if(NOT TESMIR_PCH_ON)
    return()
  endif()
  if(kind STREQUAL "TESTS")
    set(from tesmir_pch_tests)
  else()
    set(from tesmir_pch)
  endif()
  target_precompile_headers(${name} REUSE_FROM ${from})
  if(TESMIR_CCACHE_LAUNCHER)
    target_compile_options(${name} PRIVATE -fpch-preprocess)
  endif()
endfunction()

# FLAT takes only the folder's own sources, for a folder whose subfolder is a library of its own.
# A folder with no sources yet is an interface library, so its dependents link already.
function(tesmir_library name)
  cmake_parse_arguments(ARG "FLAT" "" "DEPS" ${ARGN})
  if(ARG_FLAT)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${TESMIR_WARNINGS} ${TESMIR_DECLARED})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tesmir_use_pch(${name} LIBRARY)
endfunction()

# One test executable per folder of tests/, built from every *_test.cpp in it and the shared
# helpers (any other .cpp) directly in the folder.
#
# Test code is compiled at -Og with its debug information split out of the objects: tests are
# a large share of the build, run once, and spend their time in the libraries, which keep the
# build type's own flags. GCC's -Og compiles the suites' batches in about 15% less time than
# -O1; at -Og GCC warns of values "maybe used uninitialized" inside the standard library's
# variant, expected and vector where nothing is (its analysis runs without the inlining that
# would show it), so the suites leave that one warning to the libraries' builds. Split DWARF
# keeps the debug information but spares the linker from copying it into every test program.
#
# In the sanitizer tree the suites also check the standard library's preconditions: a test that
# dereferences a Result holding an error (or an empty optional) stops at that line, where it
# would otherwise assert on whatever the storage holds.
set(TESMIR_TEST_COMPILE_OPTIONS
  $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Og>
  $<$<AND:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,$<CXX_COMPILER_ID:GNU>>:-Wno-maybe-uninitialized>
  $<$<CONFIG:RelWithDebInfo,Debug>:-gsplit-dwarf>
  $<$<BOOL:${TESMIR_SANITIZE}>:-D_GLIBCXX_ASSERTIONS>)

# Unity builds: a suite's sources are compiled in batches, each batch one translation unit, so
# the headers a folder's tests share (gtest, the codecs, the fixtures) are parsed, and their
# inline code generated, once per batch rather than once per source. The price is that the
# sources of a batch share one scope, and which sources share a batch changes as files are
# added. So a test source's file-scope names (in an anonymous namespace too: it is one per
# batch) must differ from every other source's in its folder and its subfolders, a using-
# directive at namespace scope reaches the sources after it (put it in a function, or give
# the file a namespace of its own), and a macro a source defines is #undef'd at its end.
# -DTESMIR_UNITY_TEST_BATCH=0 compiles each suite as one batch, which shows every such clash at
# once; a source that cannot share a scope is kept out with its folder's
# set_source_files_properties(x_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
set(TESMIR_UNITY_TEST_BATCH 8 CACHE STRING "Test sources per batch in unity builds (0: one batch per suite)")

function(tesmir_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(APPEND srcs ${helpers})
  list(REMOVE_DUPLICATES srcs)
  add_executable(${name} ${srcs})
  if(TESMIR_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESMIR_UNITY_TEST_BATCH})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${TESMIR_WARNINGS} ${TESMIR_DECLARED} ${TESMIR_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE
    TESMIR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TESMIR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # fmt with the suites' precompiled header, which includes it: a suite that links no library
  # of the project (tools_tests) would otherwise compile without FMT_SHARED and refuse the header.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} fmt::fmt GTest::gtest GTest::gmock GTest::gtest_main)
  tesmir_use_pch(${name} TESTS)
  # Under ThreadSanitizer every access is checked against the others' history: the longest
  # whole-process rows take several times their plain time.
  set(timeout 600)
  set(listing 60)
  if(TESMIR_SANITIZE_THREAD)
    set(timeout 3000)
    set(listing 240)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT ${listing} PROPERTIES TIMEOUT ${timeout})
endfunction()
