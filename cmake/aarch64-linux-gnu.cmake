# SPDX-License-Identifier: MIT
# Builds for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
set(QUARN_TRIPLET aarch64-linux-gnu)
set(QUARN_QEMU qemu-aarch64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
