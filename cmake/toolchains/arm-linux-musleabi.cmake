# Older ARM with soft float (ARMv5TE), static against musl (musl-dev:armel),
# compiled by g++-arm-linux-gnueabi.
set(MUSL_TRIPLE arm-linux-musleabi)
set(CROSS_TRIPLE arm-linux-gnueabi)
include("${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake")
