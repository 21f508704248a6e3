# SPDX-License-Identifier: MIT
# Cross build for big-endian MIPS32 (most Atheros/Qualcomm, Lantiq and Broadcom BCM63xx routers),
# with Debian's g++-mips-linux-gnu.
set(NILBEACON_TRIPLE mips-linux-gnu)
set(NILBEACON_QEMU_ARCH mips)
set(CMAKE_SYSTEM_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
