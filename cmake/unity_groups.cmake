# How a grouped unity build (tesmir.cmake) deals a folder's sources into its batches. A source's
# batch comes from a hash of its file name alone, taken modulo a count that the folder's
# CMakeLists names: adding or removing a source moves no other source, and only an edit of
# that count deals the folder's batches again.
#
# Run as a script it deals a list the way the build does, one "<group> <source>" line per
# source, so a test can show what an added source does to the others:
#   cmake -DSOURCES_FILE=<one source a line> -DGROUPS=<count> -P cmake/unity_groups.cmake
include_guard(GLOBAL)

# `out`: the group of each source after `groups`, in the order given.
function(tesmir_unity_deal out groups)
  if(NOT groups GREATER 0)
    message(FATAL_ERROR "tesmir_unity_deal: a folder needs at least one group, not '${groups}'")
  endif()
  set(dealt "")
  foreach(src ${ARGN})
    get_filename_component(base ${src} NAME)
    string(MD5 digest ${base})
    string(SUBSTRING ${digest} 0 4 head)
    math(EXPR group "0x${head} % ${groups}")
    list(APPEND dealt ${group})
  endforeach()
  set(${out} ${dealt} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  file(STRINGS ${SOURCES_FILE} srcs)
  tesmir_unity_deal(groups ${GROUPS} ${srcs})
  set(lines "")
  foreach(src group IN ZIP_LISTS srcs groups)
    string(APPEND lines "${group} ${src}\n")
  endforeach()
  # Standard output, without the "-- " a message(STATUS) would add.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${lines}")
endif()
