# SPDX-License-Identifier: MIT
# Big-endian MIPS32r2 without FPU, soft-float (OpenWrt mips_24kc: ath79, lantiq).
set(NILBEACON_ZIG_TARGET mips-linux-musl)
set(NILBEACON_ZIG_CPU mips32r2+soft_float)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
