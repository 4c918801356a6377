# SPDX-License-Identifier: MIT
# Shared by the cross toolchain files: Debian's cross compiler for
# CROSS_TRIPLET, and the target's libraries (GoogleTest, the C and C++
# runtimes) from Debian's multiarch packages for that architecture, which
# also let qemu-user find the target's dynamic loader without a sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CROSS_MULTIARCH})
set(CMAKE_STRIP ${CROSS_TRIPLET}-strip)
if(CROSS_EMULATOR)
    find_program(emulator_path ${CROSS_EMULATOR} REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${emulator_path})
endif()
