# zr_add_gtest(target): registers a GoogleTest program with CTest.
# Natively every test case is its own CTest entry; under Wine one process per program
# keeps the suite's start-up cost down (a Wine process start is the expensive part).
include(GoogleTest)

function(zr_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
    set_property(GLOBAL APPEND PROPERTY ZR_GTEST_PROGRAMS $<TARGET_FILE:${target}>)
  endif()
endfunction()
