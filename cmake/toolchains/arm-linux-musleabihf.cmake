# ARMv7 with hard float, static against musl (musl-dev:armhf), compiled by
# g++-arm-linux-gnueabihf.
set(MUSL_TRIPLE arm-linux-musleabihf)
set(CROSS_TRIPLE arm-linux-gnueabihf)
include("${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake")
