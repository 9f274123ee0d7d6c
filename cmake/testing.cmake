enable_testing()
# Built from its sources where the system's own libraries do not fit the target.
if(CM_WINDOWS OR CM_NATIVE32)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set(CM_GTEST_LIBS GTest::gtest GTest::gmock)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
  set(CM_GTEST_LIBS GTest::gtest GTest::gmock)
endif()

# The test code itself needs no full optimisation (the libraries it tests keep theirs): it
# compiles a third faster. Not none: the tests that make inputs of hundreds of MiB would then
# take minutes under the emulator.
if(CM_WINDOWS OR CM_NATIVE32)
  set(CM_TEST_CODE_OPTIONS -O1)
endif()

# GoogleTest's header, parsed once per build for every test program (a second or more a file).
add_library(cm_test_pch OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(cm_test_pch PRIVATE ${CM_GTEST_LIBS})
target_compile_options(cm_test_pch PRIVATE ${CM_TEST_CODE_OPTIONS})
target_precompile_headers(cm_test_pch PRIVATE <gtest/gtest.h>)

# One ctest test per test program: under Wine every process start costs.
function(cm_add_test_program name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # The test helpers every test program may use.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/cm/core)
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${CM_GTEST_LIBS} GTest::gtest_main)
  if(NOT TARGET GTest::gtest_main)
    target_link_libraries(${name} PRIVATE gtest_main)
  endif()
  target_compile_options(${name} PRIVATE ${CM_TEST_CODE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM cm_test_pch)
  if(CM_WINDOWS)
    add_test(NAME ${CM_TEST_PREFIX}${name} COMMAND ${CM_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
endfunction()

# The shipped i686 build's tests run under 32-bit Wine, named wine32_<program>.
if(CM_WINDOWS AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CM_TEST_PREFIX wine32_)
else()
  set(CM_TEST_PREFIX "")
endif()

# A test of the i686 build under 32-bit Wine that is not one test program (a script), with the
# time it may take.
function(cm_add_wine32_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT CM_TEST_PREFIX STREQUAL "wine32_")
    return()
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "CM_WINE32_TIMEOUT=${T_TIMEOUT}")
endfunction()

# Cases of a test program that the 32-bit build cannot run under the emulator (the README says
# which and why): left out of its wine32_ run, a gtest filter of negative patterns.
function(cm_wine32_leave_out program)
  if(NOT CM_TEST_PREFIX STREQUAL "wine32_")
    return()
  endif()
  list(JOIN ARGN ":" cases)
  set_property(TEST wine32_${program} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${cases}")
endfunction()
