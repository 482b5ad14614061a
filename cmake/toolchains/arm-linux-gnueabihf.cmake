# ARMv7 with hard float (Debian armhf): g++-arm-linux-gnueabihf.
set(CROSS_TRIPLE arm-linux-gnueabihf)
include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
