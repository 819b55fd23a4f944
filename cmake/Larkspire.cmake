# Helpers shared by every folder's CMakeLists.txt.
#
#   lk_library(<target> SOURCES <files...> [DEPS <targets...>] [PKGS <pkg-config modules...>])
#     A static library of one folder. Its headers are included by their path from the
#     repository root ("common/error/error.hpp").
#
#   lk_tests(<target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#     One GoogleTest program of a folder's <module>_test.cpp files, linked with the hermetic
#     test main; every test runs as its own CTest entry with its own HOME and XDG folders.
#     Programs labelled "async" also belong to the target lk_async_tests, which CI builds and
#     runs again under ThreadSanitizer.
#
# With LARKSPIRE_PCH on (the default), the standard library and the JSON header are parsed once
# into a precompiled header that every library reuses, and test programs reuse a second one that
# adds GoogleTest and GoogleMock; the build's time goes mostly into parsing those.

find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

function(lk_pkg_target module)
  string(MAKE_C_IDENTIFIER "${module}" id)
  if(NOT TARGET lkpkg_${id})
    pkg_check_modules(lkpkg_${id} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    add_library(lkpkg_${id} INTERFACE IMPORTED GLOBAL)
    target_link_libraries(lkpkg_${id} INTERFACE PkgConfig::lkpkg_${id})
  endif()
endfunction()

option(LARKSPIRE_PCH "Reuse precompiled standard, JSON and test headers" ON)
# Test programs and libraries compile their files in batches: the same test and coroutine
# templates are then instantiated and optimised once per batch instead of once per file (a
# library's batch of eight takes about half the time of its files one by one). A file's names at
# namespace scope are then seen by the files after it in its batch: names private to a file
# differ from those of its folder's other files.
option(LARKSPIRE_UNITY_TESTS "Compile each test program's files in batches" ON)
option(LARKSPIRE_UNITY_LIBS "Compile each library's files in batches" ON)

set(LK_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <span> <string>
  <string_view> <system_error> <thread> <utility> <variant> <vector> <nlohmann/json.hpp>)

# The donors: one small library each whose only job is to own a precompiled header.
function(lk_pch_donor name options)
  if(NOT TARGET ${name})
    add_library(${name} STATIC ${PROJECT_SOURCE_DIR}/cmake/pch_donor.cpp)
    target_compile_options(${name} PRIVATE ${options})
    target_precompile_headers(${name} PRIVATE ${ARGN})
  endif()
endfunction()

function(lk_use_pch target donor)
  if(LARKSPIRE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endif()
endfunction()

if(LARKSPIRE_PCH)
  # Each donor builds with its users' options: a header built at another -O level is not reused.
  lk_pch_donor(lk_pch_lib "${LK_LIBRARY_OPTIONS}" ${LK_PCH_HEADERS})
  lk_pch_donor(lk_pch_tests "${LK_TEST_OPTIONS}" ${LK_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  # The same definitions as the test programs (GoogleTest's own), or the header is not reused.
  target_link_libraries(lk_pch_tests PRIVATE GTest::gmock)
endif()

# What every test program shares: its optimisation level, the test header and the batches.
function(lk_test_build_options target)
  target_compile_options(${target} PRIVATE ${LK_TEST_OPTIONS})
  lk_use_pch(${target} lk_pch_tests)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${LARKSPIRE_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
endfunction()

function(lk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PKGS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_compile_options(${name} PRIVATE ${LK_LIBRARY_OPTIONS})
  lk_use_pch(${name} lk_pch_lib)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${LARKSPIRE_UNITY_LIBS} UNITY_BUILD_BATCH_SIZE 8)
  # A file generated into the build folder stays an object of its own: a program may link its
  # own definitions in its place (a test key for the built-in one), which works only while the
  # library's copy is a member that nothing else pulls in.
  foreach(src ${A_SOURCES})
    string(FIND "${src}" "${PROJECT_BINARY_DIR}/" at)
    if(at EQUAL 0)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  foreach(m ${A_PKGS})
    lk_pkg_target(${m})
    string(MAKE_C_IDENTIFIER "${m}" id)
    target_link_libraries(${name} PUBLIC lkpkg_${id})
  endforeach()
endfunction()

function(lk_tests name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;PKGS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} lk_testing GTest::gmock)
  lk_test_build_options(${name})
  foreach(m ${A_PKGS})
    lk_pkg_target(${m})
    string(MAKE_C_IDENTIFIER "${m}" id)
    target_link_libraries(${name} PRIVATE lkpkg_${id})
  endforeach()
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if("async" IN_LIST A_LABELS)
    set_property(GLOBAL APPEND PROPERTY LK_ASYNC_TESTS ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
