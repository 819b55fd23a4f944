# Checks that every dependency points down: no file of a folder includes a header of a folder
# later in the folder list of the top-level CMakeLists.txt (the `foreach(dir ...)` list, read
# from that file here, so the order has one home).
#
#   cmake -DLK_ROOT=<repository> -P cmake/check_layers.cmake
#
# Every C++ file (.hpp, .cpp, .h and their .in templates) under the list's top folders belongs to
# the longest listed folder that holds it. Every `#include` line is read, in each form the
# compiler takes (every target has the repository root on its include path):
#   - `#include "..."` names the file beside the including one when that exists (a path with
#     `..` included), else the path from the repository root;
#   - `#include <...>` names the path from the repository root;
#   - either names a header of the longest listed folder that holds it; paths outside the listed
#     top folders are libraries' own headers and are not looked at;
#   - `#include NAME` (a macro) cannot be followed, so it is a fault wherever it stands.
# Rules:
#   - a file includes headers of its own folder and of folders earlier in the list only;
#   - test code (a `<module>_test.cpp` or a `_testing` helper) may also include `testing/`, the
#     shared test helpers, wherever that folder sits in the list;
#   - product code (a file of a folder before `testing/` that is not test code) never includes a
#     `_testing` helper, which may itself include `testing/`;
#   - a C++ file under a top folder of the list, or an included header under one, must be in a
#     listed folder: a new folder joins the list before its code is checked against it.
# Prints every offending line as "<file>:<line>: ..." and fails when there is one.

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

list(FIND folders "testing" testing_rank)
if(testing_rank EQUAL -1)
  list(LENGTH folders testing_rank)
endif()

# The repository path a `#include` line names, or "" for a library's own header. `form` is the
# bracket the line used (`"` or `<`); `dir` the including file's folder.
function(lk_resolve header form dir out)
  if(form STREQUAL "\"")
    get_filename_component(beside "${LK_ROOT}/${dir}/${header}" ABSOLUTE)
    if(EXISTS "${beside}" AND NOT IS_DIRECTORY "${beside}")
      file(RELATIVE_PATH rel "${LK_ROOT}" "${beside}")
      if(NOT rel MATCHES "^\\.\\./")
        set(${out} "${rel}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
  get_filename_component(rooted "${LK_ROOT}/${header}" ABSOLUTE)
  file(RELATIVE_PATH rel "${LK_ROOT}" "${rooted}")
  string(REGEX REPLACE "/.*" "" rel_top "${rel}")
  if(rel MATCHES "/" AND rel_top IN_LIST tops)
    set(${out} "${rel}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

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
  get_filename_component(dir "${file}" DIRECTORY)
  file(STRINGS "${LK_ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include")
  math(EXPR checked "${checked} + 1")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      set(form "\"")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(form "<")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*([A-Za-z_][A-Za-z0-9_]*)")
      lk_line_of("${file}" "${line}" n)
      message("${file}:${n}: includes through the macro ${CMAKE_MATCH_1}, which this check cannot follow: include the header by its path")
      math(EXPR faults "${faults} + 1")
      continue()
    else()
      continue()
    endif()
    set(written "${CMAKE_MATCH_1}")
    lk_resolve("${written}" "${form}" "${dir}" header)
    if(header STREQUAL "")
      continue()
    endif()
    # The include as written, and where it leads when that is not the same text.
    if(form STREQUAL "<")
      set(shown "<${written}>")
    else()
      set(shown "${written}")
    endif()
    if(NOT written STREQUAL header)
      set(shown "\"${written}\" (${header})")
      if(form STREQUAL "<")
        set(shown "<${written}> (${header})")
      endif()
    endif()
    lk_owner("${header}" target)
    if(target STREQUAL "")
      lk_line_of("${file}" "${line}" n)
      message("${file}:${n}: includes ${shown}, which is in no folder of the list in CMakeLists.txt")
      math(EXPR faults "${faults} + 1")
      continue()
    endif()
    list(FIND folders "${target}" target_rank)
    if(target_rank GREATER own_rank AND NOT (test_code AND target STREQUAL "testing"))
      lk_line_of("${file}" "${line}" n)
      message("${file}:${n}: ${owner} includes ${shown} of ${target}, which comes later in the folder list")
      math(EXPR faults "${faults} + 1")
    elseif(NOT test_code AND own_rank LESS testing_rank AND header MATCHES "_testing\\.(hpp|h)$")
      lk_line_of("${file}" "${line}" n)
      message("${file}:${n}: product code of ${owner} includes ${shown}, a test-only helper")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
endforeach()

if(faults GREATER 0)
  list(JOIN folders " " order)
  message(FATAL_ERROR "${faults} fault(s) against the folder list; lowest first: ${order}")
endif()
message(STATUS "${checked} files: every include points down the folder list")
