# SPDX-License-Identifier: MIT
# Builds for 32-bit x86 Linux on an x86-64 host with Debian's cross compiler,
# g++-i686-linux-gnu: it installs beside the cross compilers of the other
# architectures, where g++-multilib cannot, and libc6-i386 runs what it
# builds. Clang given as the compiler (-DCMAKE_C_COMPILER=clang
# -DCMAKE_CXX_COMPILER=clang++) is told to target i686-linux-gnu and finds
# the C and C++ libraries of that same cross compiler.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER_TARGET i686-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET i686-linux-gnu)
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
endif()

# Libraries and headers come from the cross compiler's tree, programs (gzip,
# the binary tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
