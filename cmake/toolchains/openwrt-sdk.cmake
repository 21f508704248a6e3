# SPDX-License-Identifier: MIT
# Cross build with the toolchain of an OpenWrt SDK: musl C library, and
# soft-float on MIPS, so the binary runs on router CPUs that have no FPU even
# when the kernel lacks the MIPS FPU emulator (Debian's MIPS compilers build
# for hard-float only). Unpack the SDK for the router's target, then
#
#   export STAGING_DIR=<sdk>/staging_dir
#   cmake -S . -B build/cross-openwrt \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/openwrt-sdk.cmake \
#     -DOPENWRT_TOOLCHAIN_DIR=$STAGING_DIR/toolchain-mips_24kc_gcc-<version>_musl \
#     -DOPENWRT_TRIPLE=mips-openwrt-linux-musl
#   cmake --build build/cross-openwrt
#
# (STAGING_DIR in the environment keeps the SDK's compilers from warning.)

if(NOT OPENWRT_TOOLCHAIN_DIR OR NOT OPENWRT_TRIPLE)
  message(FATAL_ERROR "set OPENWRT_TOOLCHAIN_DIR (the SDK's staging_dir/toolchain-* "
                      "directory) and OPENWRT_TRIPLE (e.g. mips-openwrt-linux-musl)")
endif()
# The compiler checks run in projects of their own; hand the settings on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OPENWRT_TOOLCHAIN_DIR OPENWRT_TRIPLE)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${OPENWRT_TOOLCHAIN_DIR}/bin/${OPENWRT_TRIPLE}-g++)
set(CMAKE_STRIP ${OPENWRT_TOOLCHAIN_DIR}/bin/${OPENWRT_TRIPLE}-strip CACHE FILEPATH "strip for the target")

set(CMAKE_FIND_ROOT_PATH ${OPENWRT_TOOLCHAIN_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
