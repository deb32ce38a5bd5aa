# SPDX-License-Identifier: MIT
# Builds for 32-bit Arm Linux with hardware floating point (armhf) with
# Debian's g++-arm-linux-gnueabihf.
set(QUARN_TRIPLET arm-linux-gnueabihf)
set(QUARN_QEMU qemu-arm)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
