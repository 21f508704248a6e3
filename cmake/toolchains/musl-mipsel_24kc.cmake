# SPDX-License-Identifier: MIT
# Little-endian MIPS32r2 without FPU, soft-float (OpenWrt mipsel_24kc: ramips, MT7621).
set(NILBEACON_ZIG_TARGET mipsel-linux-musl)
set(NILBEACON_ZIG_CPU mips32r2+soft_float)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
