# SPDX-License-Identifier: MIT
# ARMv7 without FPU, soft-float (OpenWrt arm_cortex-a9: bcm53xx). Uses no
# VFP register at all, so it runs on every ARMv7 CPU, with or without FPU.
set(NILBEACON_ZIG_TARGET arm-linux-musleabi)
set(NILBEACON_ZIG_CPU cortex_a8+soft_float-fpregs-vfp2-vfp3-neon)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
