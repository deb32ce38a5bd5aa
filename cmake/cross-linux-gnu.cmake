# SPDX-License-Identifier: MIT
# What every Debian cross toolchain file here shares. The including file sets
# QUARN_TRIPLET (the GNU triplet, as in g++-aarch64-linux-gnu), QUARN_QEMU
# (the qemu-user program that runs its binaries) and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUARN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUARN_TRIPLET}-g++)

# The target's C library and headers, as Debian's libc6-dev-*-cross installs
# them; nothing is looked up on the build machine but programs.
set(CMAKE_FIND_ROOT_PATH /usr/${QUARN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How to run what this toolchain builds on the build machine (qemu-user).
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUARN_QEMU} -L /usr/${QUARN_TRIPLET})
