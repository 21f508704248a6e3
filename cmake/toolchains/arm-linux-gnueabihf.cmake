# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM, hard-float EABI, ARMv7 (Cortex-A7/A9 routers and boards),
# with Debian's g++-arm-linux-gnueabihf.
set(NILBEACON_TRIPLE arm-linux-gnueabihf)
set(NILBEACON_QEMU_ARCH arm)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
