# SPDX-License-Identifier: MIT
# x86-64 at its baseline instruction set (OpenWrt x86_64; the host's musl form, preset release-musl).
set(NILBEACON_ZIG_TARGET x86_64-linux-musl)
set(NILBEACON_ZIG_CPU x86_64)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
