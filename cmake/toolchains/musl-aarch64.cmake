# SPDX-License-Identifier: MIT
# 64-bit ARM (OpenWrt aarch64_cortex-a53: mediatek filogic, mt7622, bcm2710; aarch64_generic).
set(NILBEACON_ZIG_TARGET aarch64-linux-musl)
set(NILBEACON_ZIG_CPU generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
