# SPDX-License-Identifier: MIT
# How a suite's GoogleTest cases become CTest tests, written once for every
# suite: under tests/, and the kit's and the benchmark's own.

# quarn_suite_tests(TARGET SUITE [NATIVE_ONLY] [PROPERTY VALUE]...)
#
# Registers the GoogleTest cases of TARGET with CTest as the suite SUITE,
# which is both their label and the first part of their names
# ("SUITE.Group.Case"), once for each program under test: against this
# build's program, and against the 32-bit one ("i386.SUITE.Group.Case", with
# QUARN_EXEC naming it) where cmake/i386.cmake, included by tests/, made one
# and NATIVE_ONLY is not given. The further arguments are test properties.
function(quarn_suite_tests target suite)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NATIVE_ONLY" "" "")
  gtest_discover_tests(${target}
    TEST_PREFIX "${suite}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${suite} ${arg_UNPARSED_ARGUMENTS})
  if(QUARN_EXEC_I386 AND NOT arg_NATIVE_ONLY)
    add_dependencies(${target} quarn-exec-i386)
    gtest_discover_tests(${target}
      TEST_PREFIX "i386.${suite}."
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${suite} ENVIRONMENT "QUARN_EXEC=${QUARN_EXEC_I386}"
                 ${arg_UNPARSED_ARGUMENTS})
  endif()
endfunction()
