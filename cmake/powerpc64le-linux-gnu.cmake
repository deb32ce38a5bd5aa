# SPDX-License-Identifier: MIT
# Builds for 64-bit little-endian POWER Linux with Debian's
# g++-powerpc64le-linux-gnu.
set(QUARN_TRIPLET powerpc64le-linux-gnu)
set(QUARN_QEMU qemu-ppc64le)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
