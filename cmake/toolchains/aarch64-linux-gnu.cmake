# 64-bit ARM (Debian arm64, AArch64): g++-aarch64-linux-gnu.
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_PROCESSOR aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
