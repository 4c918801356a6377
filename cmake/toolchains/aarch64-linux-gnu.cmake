# SPDX-License-Identifier: MIT
# aarch64 Linux, built with Debian's cross compiler and run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLET aarch64-linux-gnu)
set(CROSS_MULTIARCH aarch64-linux-gnu)
set(CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
