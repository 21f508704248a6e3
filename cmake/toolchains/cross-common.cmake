# SPDX-License-Identifier: MIT
# What every cross toolchain here shares, once CMAKE_FIND_ROOT_PATH names the
# target's root: programs come from the build host, everything else from the
# target. Routers run whatever C library their firmware has (often musl), so
# the binary carries its own. The tests need GoogleTest for the target, which
# Debian does not ship; they run on the build host and drive the cross
# binary through the emulator instead (tests/test_cross.sh).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_BUILD_TYPE Release CACHE STRING "optimised, no debug information")
set(NILBEACON_STATIC ON CACHE BOOL "link the C library statically")
set(NILBEACON_TESTS OFF CACHE BOOL "the tests need GoogleTest for the target")
