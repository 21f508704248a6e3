# SPDX-License-Identifier: MIT
# Cross build for little-endian MIPS32 (MediaTek MT7621/MT76x8, Ralink, older Broadcom routers),
# with Debian's g++-mipsel-linux-gnu.
set(NILBEACON_TRIPLE mipsel-linux-gnu)
set(NILBEACON_QEMU_ARCH mipsel)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
