# SPDX-License-Identifier: MIT
# Builds for 32-bit x86 Linux on an x86-64 host with Debian's g++-multilib.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
