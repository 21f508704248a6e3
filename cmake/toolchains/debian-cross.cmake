# SPDX-License-Identifier: MIT
# What the cross toolchain files share: Debian's cross compilers
# (packages g++-<triple>) with their sysroot in /usr/<triple>. A toolchain
# file sets NILBEACON_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then includes this.
#
#   cmake -S . -B build/cross-mips-linux-gnu \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake
#   cmake --build build/cross-mips-linux-gnu
#
# gives the optimised, statically linked daemon for the target CPU.

if(NOT NILBEACON_TRIPLE)
  message(FATAL_ERROR "use one of the per-CPU toolchain files, not this shared file")
endif()

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER ${NILBEACON_TRIPLE}-g++)
set(CMAKE_STRIP ${NILBEACON_TRIPLE}-strip CACHE FILEPATH "strip for the target")

set(CMAKE_SYSROOT_HINT /usr/${NILBEACON_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT_HINT})
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)

# Lets CMake (and anyone reading the cache) run target programs on the
# build host through qemu-user (Debian package qemu-user-static).
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-${NILBEACON_QEMU_ARCH}-static -L ${CMAKE_SYSROOT_HINT})
