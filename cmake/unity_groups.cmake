# How a grouped unity build (tesmir.cmake) deals a folder's sources into its batches. A source's
# batch comes from a hash of its file name alone, taken modulo a count that the folder's
# CMakeLists names: adding or removing a source moves no other source, and only an edit of
# that count deals the folder's batches again.
#
# Run as a script it deals lists the way the build does, so a test can show what an added
# source does to the others. The input holds lists one after another, each a "groups <count>"
# line and then its sources, one a line; the output is a "<list> <group> <source>" line per
# source, lists numbered from 0:
#   cmake -DSOURCES_FILE=<input> -P cmake/unity_groups.cmake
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
  file(STRINGS ${SOURCES_FILE} lines)
  set(out "")
  set(index -1)
  set(srcs "")
  # A last "groups" line closes the last list.
  foreach(line ${lines} "groups 0")
    if(line MATCHES "^groups ([0-9]+)$")
      if(index GREATER -1)
        tesmir_unity_deal(dealt ${groups} ${srcs})
        foreach(src group IN ZIP_LISTS srcs dealt)
          string(APPEND out "${index} ${group} ${src}\n")
        endforeach()
      endif()
      set(groups ${CMAKE_MATCH_1})
      math(EXPR index "${index} + 1")
      set(srcs "")
    else()
      list(APPEND srcs ${line})
    endif()
  endforeach()
  # Standard output, without the "-- " a message(STATUS) would add.
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${out}")
endif()
