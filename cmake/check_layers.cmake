# Checks that every dependency points down: no file of a folder includes a header of a folder
# later in the folder list of the top-level CMakeLists.txt (the `foreach(dir ...)` list, read
# from that file here, so the order has one home).
#
#   cmake -DLK_ROOT=<repository> -P cmake/check_layers.cmake
#
# Every C++ file (.hpp, .cpp, .h and their .in templates) under the list's top folders belongs to
# the longest listed folder that holds it; each `#include "..."` line names a header of the
# longest listed folder its path starts with. Rules:
#   - a file includes headers of its own folder and of folders earlier in the list only;
#   - test code (a `<module>_test.cpp` or a `_testing` helper) may also include `testing/`, the
#     shared test helpers, wherever that folder sits in the list;
#   - a C++ file under a top folder of the list, or an included header under one, must be in a
#     listed folder: a new folder joins the list before its code is checked against it.
# Includes of other paths (libraries' own quoted headers) are not looked at. Prints every
# offending line as "<file>:<line>: ..." and fails when there is one.

cmake_policy(VERSION 3.25)

if(NOT LK_ROOT)
  message(FATAL_ERROR "usage: cmake -DLK_ROOT=<repository> -P check_layers.cmake")
endif()

file(READ "${LK_ROOT}/CMakeLists.txt" top)
string(REGEX REPLACE "#[^\n]*" "" top "${top}")
if(NOT top MATCHES "foreach\\(dir([^)]*)\\)")
  message(FATAL_ERROR "${LK_ROOT}/CMakeLists.txt: no `foreach(dir ...)` folder list")
endif()
string(REGEX REPLACE "[ \t\r\n]+" ";" folders "${CMAKE_MATCH_1}")
list(FILTER folders EXCLUDE REGEX "^$")
list(LENGTH folders folder_count)
if(folder_count EQUAL 0)
  message(FATAL_ERROR "${LK_ROOT}/CMakeLists.txt: the folder list is empty")
endif()

# The longest listed folder that holds `path` (relative to the repository), or "" for none.
function(lk_owner path out)
  set(best "")
  string(LENGTH "" best_len)
  foreach(f IN LISTS folders)
    string(LENGTH "${f}" n)
    if(n GREATER best_len AND (path STREQUAL f OR path MATCHES "^${f}/"))
      set(best "${f}")
      set(best_len ${n})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The number of the first line of `file` that reads `line`, for the report.
function(lk_line_of file line out)
  file(READ "${LK_ROOT}/${file}" text)
  string(FIND "${text}" "${line}" at)
  string(SUBSTRING "${text}" 0 ${at} before)
  string(REGEX REPLACE "[^\n]" "" newlines "${before}")
  string(LENGTH "${newlines}" count)
  math(EXPR count "${count} + 1")
  set(${out} ${count} PARENT_SCOPE)
endfunction()

set(tops "")
foreach(f IN LISTS folders)
  string(REGEX REPLACE "/.*" "" t "${f}")
  list(APPEND tops "${t}")
endforeach()
list(REMOVE_DUPLICATES tops)

set(globs "")
foreach(t IN LISTS tops)
  foreach(ext hpp cpp h hpp.in cpp.in)
    list(APPEND globs "${LK_ROOT}/${t}/*.${ext}")
  endforeach()
endforeach()
file(GLOB_RECURSE files RELATIVE "${LK_ROOT}" ${globs})
list(SORT files)

set(faults 0)
set(checked 0)
foreach(file IN LISTS files)
  lk_owner("${file}" owner)
  if(owner STREQUAL "")
    message("${file}: in no folder of the list in CMakeLists.txt")
    math(EXPR faults "${faults} + 1")
    continue()
  endif()
  list(FIND folders "${owner}" own_rank)
  set(test_code OFF)
  if(file MATCHES "_test\\.cpp$" OR file MATCHES "_testing\\.(hpp|cpp|h)$")
    set(test_code ON)
  endif()
  file(STRINGS "${LK_ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  math(EXPR checked "${checked} + 1")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "/.*" "" header_top "${header}")
    lk_owner("${header}" target)
    if(target STREQUAL "")
      if(header MATCHES "/" AND header_top IN_LIST tops)
        lk_line_of("${file}" "${line}" n)
        message("${file}:${n}: includes ${header}, which is in no folder of the list in CMakeLists.txt")
        math(EXPR faults "${faults} + 1")
      endif()
      continue()
    endif()
    list(FIND folders "${target}" target_rank)
    if(target_rank GREATER own_rank AND NOT (test_code AND target STREQUAL "testing"))
      lk_line_of("${file}" "${line}" n)
      message("${file}:${n}: ${owner} includes ${header} of ${target}, which comes later in the folder list")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  list(JOIN folders " " order)
  message(FATAL_ERROR "${faults} fault(s) against the folder list; lowest first: ${order}")
endif()
message(STATUS "${checked} files: every include points down the folder list")
