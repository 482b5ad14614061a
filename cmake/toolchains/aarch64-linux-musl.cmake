# 64-bit ARM (AArch64), static against musl (musl-dev:arm64), compiled by
# g++-aarch64-linux-gnu.
set(MUSL_TRIPLE aarch64-linux-musl)
set(CROSS_TRIPLE aarch64-linux-gnu)
set(CROSS_PROCESSOR aarch64)
# AArch64 kernels run with 4, 16 or 64 KiB pages, so the linker aligns the
# segments for 64 KiB, and with RELRO it pads the file until the data's
# read-only part ends on such a boundary: 32 KiB of zeros. musl's static
# start-up never makes that part read-only, so -z norelro loses nothing.
# Placing the data for 64 KiB pages as well (common-page-size) drops the
# last padding, to a 4 KiB boundary, that only saves a page of memory when
# pages are 4 KiB. Every segment stays aligned for any of the three page sizes.
set(MUSL_LINK_FLAGS "-Wl,-z,norelro,-z,common-page-size=65536")
include("${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake")
