# SPDX-License-Identifier: MIT
# Builds for 64-bit IBM Z Linux (big-endian) with Debian's g++-s390x-linux-gnu.
set(QUARN_TRIPLET s390x-linux-gnu)
set(QUARN_QEMU qemu-s390x)
set(CMAKE_SYSTEM_PROCESSOR s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
