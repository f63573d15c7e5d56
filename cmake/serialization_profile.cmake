# The serialization source profile embedded in tesmir_core: the normalized text of the files
# that define the ledger's serialized types (the roster) and the provenance record of the
# libraries and compiler that build them. A host tool writes both into one generated source;
# it reruns whenever a roster file or a dependency's files change.

file(GLOB_RECURSE TESMIR_ROSTER_FILES RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/core/action.hpp
  ${PROJECT_SOURCE_DIR}/src/core/action.cpp
  ${PROJECT_SOURCE_DIR}/src/core/action_codec.cpp
  ${PROJECT_SOURCE_DIR}/src/core/actions/*.hpp
  ${PROJECT_SOURCE_DIR}/src/core/actions/*.cpp
  ${PROJECT_SOURCE_DIR}/src/core/binding_message.hpp
  ${PROJECT_SOURCE_DIR}/src/core/binding_message.cpp
  ${PROJECT_SOURCE_DIR}/src/core/int128.hpp
  ${PROJECT_SOURCE_DIR}/src/core/int128.cpp
  ${PROJECT_SOURCE_DIR}/src/core/json/*.hpp
  ${PROJECT_SOURCE_DIR}/src/core/json/*.cpp
  ${PROJECT_SOURCE_DIR}/src/core/lock_metadata.hpp
  ${PROJECT_SOURCE_DIR}/src/core/lock_metadata.cpp
  ${PROJECT_SOURCE_DIR}/src/core/transaction.hpp
  ${PROJECT_SOURCE_DIR}/src/core/transaction.cpp
  ${PROJECT_SOURCE_DIR}/src/core/types.hpp
  ${PROJECT_SOURCE_DIR}/src/core/types.cpp
  ${PROJECT_SOURCE_DIR}/src/core/wire.hpp
  ${PROJECT_SOURCE_DIR}/src/core/wire.cpp
  ${PROJECT_SOURCE_DIR}/src/state/records/*.hpp
  ${PROJECT_SOURCE_DIR}/src/state/records/*.cpp)
list(SORT TESMIR_ROSTER_FILES)

file(GLOB TESMIR_WIRE_FILES RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/wire.*)
file(GLOB TESMIR_JSON_FILES RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/core/json/*)
list(SORT TESMIR_WIRE_FILES)
list(SORT TESMIR_JSON_FILES)

# The standard library the compiler links, the formatter's headers, the hash's C sources.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                OUTPUT_VARIABLE TESMIR_LIBSTDCXX OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(TESMIR_LIBSTDCXX "${TESMIR_LIBSTDCXX}" REALPATH)
get_target_property(TESMIR_FMT_INCLUDE fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
list(GET TESMIR_FMT_INCLUDE 0 TESMIR_FMT_INCLUDE)
get_filename_component(TESMIR_BLAKE3_VERSION "${BLAKE3_C_DIR}" DIRECTORY)
get_filename_component(TESMIR_BLAKE3_VERSION "${TESMIR_BLAKE3_VERSION}" NAME)
string(REGEX REPLACE "^blake3-" "" TESMIR_BLAKE3_VERSION "${TESMIR_BLAKE3_VERSION}")
if(BLAKE3_PORTABLE_ONLY)
  set(TESMIR_BLAKE3_FEATURES "portable")
else()
  set(TESMIR_BLAKE3_FEATURES "avx2,avx512,sse2,sse41")
endif()
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(TESMIR_TARGET_TRIPLET ${CMAKE_LIBRARY_ARCHITECTURE})
else()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                  OUTPUT_VARIABLE TESMIR_TARGET_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

string(JOIN "|" _wire ${TESMIR_WIRE_FILES})
string(JOIN "|" _json ${TESMIR_JSON_FILES})
set(_manifest "root\t${PROJECT_SOURCE_DIR}\n")
foreach(f ${TESMIR_ROSTER_FILES})
  string(APPEND _manifest "roster\t${f}\n")
endforeach()
string(APPEND _manifest "dep\ttesmir-wire\t${PROJECT_VERSION}\t\t${_wire}\n")
string(APPEND _manifest "dep\ttesmir-json\t${PROJECT_VERSION}\t\t${_json}\n")
string(APPEND _manifest "dep\tlibstdc++\t${CMAKE_CXX_COMPILER_VERSION}\tc++23\t${TESMIR_LIBSTDCXX}\n")
string(APPEND _manifest "dep\tfmt\t${fmt_VERSION}\t\t${TESMIR_FMT_INCLUDE}/fmt/core.h|${TESMIR_FMT_INCLUDE}/fmt/format.h\n")
string(APPEND _manifest "dep\tblake3\t${TESMIR_BLAKE3_VERSION}\t${TESMIR_BLAKE3_FEATURES}\t${BLAKE3_C_DIR}/blake3.c|${BLAKE3_C_DIR}/blake3.h|${BLAKE3_C_DIR}/blake3_dispatch.c|${BLAKE3_C_DIR}/blake3_portable.c\n")
string(APPEND _manifest "source\tregistry+debian:bookworm/main,tesmir-node:own-tree/v1\n")
string(APPEND _manifest "compiler\t${CMAKE_CXX_COMPILER_ID}-${CMAKE_CXX_COMPILER_VERSION}\n")
string(APPEND _manifest "target\t${TESMIR_TARGET_TRIPLET}\n")
string(APPEND _manifest "features\tdefault\n")
set(TESMIR_PROFILE_MANIFEST ${CMAKE_BINARY_DIR}/generated/serialization_profile.manifest)
file(CONFIGURE OUTPUT ${TESMIR_PROFILE_MANIFEST} CONTENT "${_manifest}")

add_executable(tesmir_profile_gen ${PROJECT_SOURCE_DIR}/tools/serialization_profile_gen.cpp)
target_include_directories(tesmir_profile_gen PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tesmir_profile_gen PRIVATE ${TESMIR_WARNINGS})
target_link_libraries(tesmir_profile_gen PRIVATE tesmir_crypto)

set(TESMIR_PROFILE_SOURCE ${CMAKE_BINARY_DIR}/generated/serialization_profile_data.cpp)
list(TRANSFORM TESMIR_ROSTER_FILES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE _roster_abs)
add_custom_command(
  OUTPUT ${TESMIR_PROFILE_SOURCE}
  COMMAND tesmir_profile_gen ${TESMIR_PROFILE_MANIFEST} ${TESMIR_PROFILE_SOURCE}
  DEPENDS tesmir_profile_gen ${TESMIR_PROFILE_MANIFEST} ${_roster_abs}
  COMMENT "Embedding the serialization source profile"
  VERBATIM)
target_sources(tesmir_core PRIVATE ${TESMIR_PROFILE_SOURCE})
