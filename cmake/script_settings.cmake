# What the scripts that test and measure a build need to know of it, written
# at configure time into one file they source: build/<preset>/settings.sh.
# The compiler, its sysroot and the emulator may come from a toolchain file,
# which the cache does not record: hence a file of their own.

set(emulator_words "")
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  string(APPEND emulator_words " '${word}'")
endforeach()

file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/settings.sh" CONTENT
"# This build's settings for the scripts that test and measure it (sourced).
# Written by CMake from cmake/script_settings.cmake.
RESET_CONFIG_TOOL='$<TARGET_FILE:reset_config>'
RESET_CONFIG_CXX='${CMAKE_CXX_COMPILER}'
RESET_CONFIG_SYSROOT='${CMAKE_SYSROOT}'
RESET_CONFIG_EMULATOR=(${emulator_words})
RESET_CONFIG_STRIP='${CMAKE_STRIP}'
RESET_CONFIG_READELF='${CMAKE_READELF}'
RESET_CONFIG_FTP_ADDRESS='${RESET_CONFIG_FTP_ADDRESS}'
RESET_CONFIG_SIZE_BUDGET='${RESET_CONFIG_SIZE_BUDGET}'
RESET_CONFIG_LINKAGE='${RESET_CONFIG_LINKAGE}'
")
