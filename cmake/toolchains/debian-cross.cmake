# Cross-building with one of Debian's cross compilers (package g++-<triple>),
# whose libraries and headers live under /usr/<triple>. Included by the
# toolchain file of each triple after it has set CROSS_TRIPLE (and
# CROSS_PROCESSOR where the target is not 32-bit ARM).
set(CMAKE_SYSTEM_NAME Linux)
if(NOT CROSS_PROCESSOR)
  set(CROSS_PROCESSOR arm)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
