# Older ARM with soft float (Debian armel, ARMv5TE): g++-arm-linux-gnueabi.
set(CROSS_TRIPLE arm-linux-gnueabi)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
