# Shared part of the cross toolchain files: Debian's cross compilers
# (packages g++-<triple>) with their sysroot in /usr/<triple>. A toolchain
# file sets NILBEACON_TRIPLE and CMAKE_SYSTEM_PROCESSOR, then includes this.
#
#   cmake -S . -B build/cross-mips-linux-gnu \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips-linux-gnu.cmake
#   cmake --build build/cross-mips-linux-gnu
#
# gives the optimised, statically linked daemon for the target CPU.

if(NOT NILBEACON_TRIPLE)
  message(FATAL_ERROR "use one of the per-CPU toolchain files, not this shared part")
endif()

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_CXX_COMPILER ${NILBEACON_TRIPLE}-g++)
set(CMAKE_STRIP ${NILBEACON_TRIPLE}-strip CACHE FILEPATH "strip for the target")

set(CMAKE_SYSROOT_HINT /usr/${NILBEACON_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${CMAKE_SYSROOT_HINT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Routers run whatever C library their firmware has (often musl), so the
# binary carries its own. The tests need GoogleTest for the target, which
# Debian does not ship; they run on the build host and drive the cross
# binary through the emulator instead (tests/test_cross.sh).
set(CMAKE_BUILD_TYPE Release CACHE STRING "optimised, no debug information")
set(NILBEACON_STATIC ON CACHE BOOL "link the C library statically")
set(NILBEACON_TESTS OFF CACHE BOOL "the tests need GoogleTest for the target")

# Lets CMake (and anyone reading the cache) run target programs on the
# build host through qemu-user (Debian package qemu-user-static).
set(CMAKE_CROSSCOMPILING_EMULATOR
    qemu-${NILBEACON_QEMU_ARCH}-static -L ${CMAKE_SYSROOT_HINT})
