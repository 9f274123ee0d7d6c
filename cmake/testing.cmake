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
  if(CM_WINDOWS OR CM_NATIVE32)
    # The test code itself needs no full optimisation (the libraries it tests keep theirs): it
    # compiles a third faster.
    target_compile_options(${name} PRIVATE -O1)
  endif()
  if(CM_WINDOWS)
    # Under 32-bit Wine every process start costs about a minute of emulated work: the i686
    # build runs a few chosen cases of its test programs only (cm_add_wine32_test).
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      add_test(NAME ${name} COMMAND ${CM_TEST_LAUNCHER} $<TARGET_FILE:${name}>)
    endif()
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
endfunction()

# A test of the i686 build under 32-bit Wine, with the time it may take (the 32-bit prefix may
# be made first); hardware exceptions do not survive the emulator, so no case may raise one.
function(cm_add_wine32_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND" ${ARGN})
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  # One at a time: they share one prefix and its system processes under the emulator, where two
  # runs beside each other have ended in the emulator's own crashes.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK wine32 ENVIRONMENT
                       "CM_WINE32_TIMEOUT=${T_TIMEOUT};CM_WINE32_KEEPALIVE=$<TARGET_FILE:keepalive>")
endfunction()
