# SPDX-License-Identifier: MIT
# ARMv7 with VFP and NEON, hard-float (OpenWrt arm_cortex-a7_neon-vfpv4:
# ipq40xx, bcm2709, sunxi). The daemon's own code keeps to VFPv3-D16, but
# Zig's run-time library (long long to double) uses D16-D31, so CPUs with
# VFPv3-D16 only (arm_cortex-a9_vfpv3-d16) take the soft-float build.
set(NILBEACON_ZIG_TARGET arm-linux-musleabihf)
set(NILBEACON_ZIG_CPU generic+v7a+vfp3d16-vfp3sp-vfp3-neon-d32)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/zig-musl.cmake)
