# SPDX-License-Identifier: MIT
# Builds for 64-bit RISC-V Linux with Debian's g++-riscv64-linux-gnu.
set(QUARN_TRIPLET riscv64-linux-gnu)
set(QUARN_QEMU qemu-riscv64)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
