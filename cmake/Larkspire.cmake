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

function(lk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PKGS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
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
