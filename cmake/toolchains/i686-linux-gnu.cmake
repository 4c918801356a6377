# SPDX-License-Identifier: MIT
# i686 Linux, built with Debian's cross compiler; an x86-64 host runs it as it is.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CROSS_TRIPLET i686-linux-gnu)
set(CROSS_MULTIARCH i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
