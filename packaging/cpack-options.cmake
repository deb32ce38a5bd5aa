# SPDX-License-Identifier: MIT
# Read by cpack itself, before it packages (CPACK_PROJECT_CONFIG_FILE): its
# build of the project first (the preinstall target, run with make) takes
# as many jobs as CMAKE_BUILD_PARALLEL_LEVEL says, or one per processor,
# unless MAKEFLAGS already says how many; make alone would run one.
if(NOT DEFINED ENV{MAKEFLAGS})
  if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    set(quarn_jobs "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}")
  else()
    cmake_host_system_information(RESULT quarn_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  set(ENV{MAKEFLAGS} "-j${quarn_jobs}")
endif()
