# What the scripts that test and measure a build need to know of it, written
# at configure time into one file they source: build/<preset>/build_info.sh.
# The compiler, its sysroot and the emulator may come from a toolchain file,
# which the cache does not record: hence a file of their own.

# The binary the script tests run and measure: by default the one this build
# makes; scripts/release.sh names the stripped file it ships, so that the
# tests run the very bytes released.
set(RESET_CONFIG_TEST_TOOL "" CACHE FILEPATH
  "The reset_config binary the script tests run (empty: the one this build makes)")
if(RESET_CONFIG_TEST_TOOL)
  set(tool_under_test "${RESET_CONFIG_TEST_TOOL}")
else()
  set(tool_under_test "$<TARGET_FILE:reset_config>")
endif()

set(emulator_words "")
foreach(word IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
  string(APPEND emulator_words " '${word}'")
endforeach()

file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/build_info.sh" CONTENT
"# What the scripts that test and measure this build need to know of it (sourced).
# Written by CMake from cmake/build_info.cmake.
RESET_CONFIG_TOOL='${tool_under_test}'
RESET_CONFIG_CXX='${CMAKE_CXX_COMPILER}'
RESET_CONFIG_SYSROOT='${CMAKE_SYSROOT}'
RESET_CONFIG_EMULATOR=(${emulator_words})
RESET_CONFIG_STRIP='${CMAKE_STRIP}'
RESET_CONFIG_READELF='${CMAKE_READELF}'
RESET_CONFIG_FTP_ADDRESS='${RESET_CONFIG_FTP_ADDRESS}'
RESET_CONFIG_FACTORY_FILE='${RESET_CONFIG_FACTORY_OUTPUT}'
RESET_CONFIG_SIZE_BUDGET='${RESET_CONFIG_SIZE_BUDGET}'
RESET_CONFIG_LINKAGE='${RESET_CONFIG_LINKAGE}'
RESET_CONFIG_VERSION='${PROJECT_VERSION}'
")
