# SPDX-License-Identifier: MIT
# The 32-bit x86 build the suites also drive: the program, made from the same
# sources by a compiler of the same family as this build's, with the same
# build type and flags (through cmake/i386-linux.cmake), and the fault shim
# for it, a library only loading into a program of its own word size.
#
# QUARN_TEST_I386 (ON) asks for it; where no 32-bit compiler works it is left
# out with a warning, or with QUARN_REQUIRE_I386 (OFF) the configuration
# fails. Sets QUARN_EXEC_I386 and QUARN_FAULT_SHIM_I386 to the two files
# (empty if not built), and the targets quarn-exec-i386 and
# quarn-fault-shim-i386 that make them.
option(QUARN_TEST_I386 "Also run the tests against a 32-bit build of the program" ON)
option(QUARN_REQUIRE_I386
       "Fail the configuration when the 32-bit program cannot be made here" OFF)
set(QUARN_EXEC_I386 "")
set(QUARN_FAULT_SHIM_I386 "")

# The 32-bit compiler for LANG into RESULT, empty if there is none: this
# build's own clang (the toolchain file gives it the target), else GCC's
# cross compiler, of this build's GCC version where installed.
function(quarn_i386_compiler lang result)
  if(CMAKE_${lang}_COMPILER_ID STREQUAL "Clang")
    set(${result} ${CMAKE_${lang}_COMPILER} PARENT_SCOPE)
    return()
  endif()
  set(tool gcc)
  if(lang STREQUAL "CXX")
    set(tool g++)
  endif()
  string(REGEX MATCH "^[0-9]+" major "${CMAKE_${lang}_COMPILER_VERSION}")
  find_program(QUARN_I386_${lang}_COMPILER
    NAMES i686-linux-gnu-${tool}-${major} i686-linux-gnu-${tool}
    DOC "The 32-bit x86 ${lang} compiler")
  if(QUARN_I386_${lang}_COMPILER)
    set(${result} ${QUARN_I386_${lang}_COMPILER} PARENT_SCOPE)
  else()
    set(${result} "" PARENT_SCOPE)
  endif()
endfunction()

# The cache settings the 32-bit build gets from this one into RESULT: the
# toolchain, the compilers, the build type and every flag that applies.
function(quarn_i386_settings c_compiler cxx_compiler result)
  set(settings
    -DCMAKE_TOOLCHAIN_FILE:FILEPATH=${PROJECT_SOURCE_DIR}/cmake/i386-linux.cmake
    -DCMAKE_C_COMPILER:FILEPATH=${c_compiler}
    -DCMAKE_CXX_COMPILER:FILEPATH=${cxx_compiler}
    -DCMAKE_BUILD_TYPE:STRING=${CMAKE_BUILD_TYPE}
    -DCMAKE_EXE_LINKER_FLAGS:STRING=${CMAKE_EXE_LINKER_FLAGS})
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  foreach(lang C CXX)
    list(APPEND settings "-DCMAKE_${lang}_FLAGS:STRING=${CMAKE_${lang}_FLAGS}")
    if(type)
      list(APPEND settings
           "-DCMAKE_${lang}_FLAGS_${type}:STRING=${CMAKE_${lang}_FLAGS_${type}}")
    endif()
  endforeach()
  set(${result} ${settings} PARENT_SCOPE)
endfunction()

# Whether the 32-bit program can be built and run here: the headers the
# program's sources include, built as the program is built with SETTINGS,
# then run. WHY is empty if so, and says why not otherwise.
function(quarn_i386_probe settings why)
  set(includes "")
  file(GLOB sources ${PROJECT_SOURCE_DIR}/src/*.cpp ${PROJECT_SOURCE_DIR}/src/*.h)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^#include <")
    list(APPEND includes ${lines})
  endforeach()
  list(REMOVE_DUPLICATES includes)
  list(JOIN includes "\n" text)
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/i386-probe)
  file(WRITE ${probe}/includes.cpp "${text}
#if !defined(__i386__)
#error \"not a compiler for 32-bit x86\"
#endif
int main() { return 0; }
")
  # A project of its own, configured and built apart: try_compile would
  # build it with this build's compiler, whatever the toolchain file says.
  file(REMOVE_RECURSE ${probe}/build)
  set(missing "")
  quarn_i386_probe_step(missing "no 32-bit compiler works" ${probe}/configure.txt
    ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}/cmake/i386-probe
    -B ${probe}/build -G ${CMAKE_GENERATOR} ${settings}
    -DQUARN_PROBE_SOURCE:FILEPATH=${probe}/includes.cpp)
  quarn_i386_probe_step(missing "the program's headers do not build" ${probe}/build.txt
    ${CMAKE_COMMAND} --build ${probe}/build)
  quarn_i386_probe_step(missing "it builds but does not run" ${probe}/run.txt
    ${probe}/build/quarn-i386-probe)
  set(${why} "${missing}" PARENT_SCOPE)
endfunction()

# One step of that probe: unless an earlier one failed (RESULT, the name of
# the variable that says why, is not empty), runs COMMAND... with its output
# in the file LOG, and sets RESULT to FAILURE, the status and the log if it
# fails.
function(quarn_i386_probe_step result failure log)
  if(NOT "${${result}}" STREQUAL "")
    return()
  endif()
  execute_process(COMMAND ${ARGN}
    OUTPUT_FILE ${log} ERROR_FILE ${log} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    set(${result} "${failure} (status ${status}, ${log})" PARENT_SCOPE)
  endif()
endfunction()

# A sub-build NAME of the project in the folder SOURCE, built in BINARY with
# the cache settings that follow (the 32-bit toolchain's and any of its own)
# whenever this build is built; it installs nothing.
function(quarn_i386_build name source binary)
  ExternalProject_Add(${name}
    SOURCE_DIR ${source}
    BINARY_DIR ${binary}
    CMAKE_CACHE_ARGS ${ARGN}
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
endfunction()

# The switches this build was given, as cache settings for a sub-build,
# appended to the list SETTINGS: ON or OFF.
function(quarn_i386_switches settings)
  set(list ${${settings}})
  foreach(switch CMAKE_COMPILE_WARNING_AS_ERROR CMAKE_EXPORT_COMPILE_COMMANDS)
    if(${switch})
      list(APPEND list -D${switch}:BOOL=ON)
    else()
      list(APPEND list -D${switch}:BOOL=OFF)
    endif()
  endforeach()
  set(${settings} ${list} PARENT_SCOPE)
endfunction()

if(QUARN_TEST_I386 OR QUARN_REQUIRE_I386)
  quarn_i386_compiler(C i386_c)
  quarn_i386_compiler(CXX i386_cxx)
  set(i386_missing "")
  if(NOT i386_c OR NOT i386_cxx)
    set(i386_missing "no 32-bit x86 compiler for ${CMAKE_CXX_COMPILER_ID}")
  else()
    quarn_i386_settings(${i386_c} ${i386_cxx} i386_settings)
    quarn_i386_probe("${i386_settings}" i386_missing)
  endif()
  set(i386_advice "Install g++-i686-linux-gnu (and clang for a clang build) and libc6-i386")
  if(i386_missing AND QUARN_REQUIRE_I386)
    message(FATAL_ERROR "QUARN_REQUIRE_I386: the 32-bit program cannot be made "
                        "here: ${i386_missing}. ${i386_advice}")
  elseif(i386_missing)
    message(WARNING "The 32-bit program cannot be made here: ${i386_missing}. "
                    "${i386_advice}; the tests drive the 64-bit program only")
  else()
    message(STATUS "32-bit program: ${i386_cxx}, ${CMAKE_BUILD_TYPE}")
    quarn_i386_switches(i386_settings)
    include(ExternalProject)
    quarn_i386_build(quarn-exec-i386 ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/i386
      ${i386_settings}
      -DBUILD_TESTING:BOOL=OFF
      -DQUARN_BUILD_MASTER:BOOL=OFF
      -DQUARN_SANITIZE:STRING=${QUARN_SANITIZE})
    set(QUARN_EXEC_I386 ${CMAKE_BINARY_DIR}/i386/bin/quarn-exec)
    # The shim, a project of its own, by the same compilers and flags.
    quarn_i386_build(quarn-fault-shim-i386 ${PROJECT_SOURCE_DIR}/tests/faults/shim
      ${CMAKE_BINARY_DIR}/tests/faults/shim-i386 ${i386_settings})
    set(QUARN_FAULT_SHIM_I386 ${CMAKE_BINARY_DIR}/tests/faults/shim-i386/libquarn_fault_shim.so)
  endif()
endif()
