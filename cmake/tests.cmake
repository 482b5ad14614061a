# Which tests this build has. A device build needs none of them: the tests
# are built only when asked for (-DBUILD_TESTING=ON, as every preset does),
# and the unit tests with them where GoogleTest's sources are found. One line
# says which.

option(BUILD_TESTING "Build the tests (every preset asks for them)" OFF)
include(CTest)

set(GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest source tree, built with the tool's compiler for the unit tests (Debian: googletest)")
option(RESET_CONFIG_UNIT_TESTS
  "Build the GoogleTest unit tests with the others, where GoogleTest is found (the musl builds cannot link them)" ON)
option(RESET_CONFIG_FUZZ "Build the libFuzzer targets (with clang) instead of the other tests" OFF)
option(RESET_CONFIG_CARD_SCRIPT_TESTS "Run the sample card script's end-to-end tests (examples/autorun.sh)" OFF)
option(RESET_CONFIG_STATIC_ANALYSIS "Run clang-format, clang-tidy, cppcheck, shellcheck and mandoc as tests" OFF)
option(RESET_CONFIG_CHECK_FOOTPRINT "Check the libraries and stripped size of reset_config" ON)
option(RESET_CONFIG_BOARD "Register the tests on the emulated ARM board (label board; the static ARM presets)" OFF)
set(RESET_CONFIG_BOARD_ARCH "armhf" CACHE STRING "Which emulated board runs the tool: armhf or arm64 (BOARD_ARCH)")
option(RESET_CONFIG_TOOLCHAIN_CHECKS
  "Build the tool for armhf with clang and GNU ld, and with clang and lld, as toolchain files of one's own would (label toolchain)" OFF)
option(RESET_CONFIG_DEMO_CHECKS
  "Run scripts/demo.sh from a copy of the sources, and its refusals (label demo; a minute)" OFF)
option(RESET_CONFIG_RELEASE_CHECKS
  "Check that scripts/release.sh gives the same bytes from two source folders (label release; minutes)" OFF)

# The unit tests need the C++ runtime library and GoogleTest's sources; the
# other tests neither.
set(reset_config_unit_tests OFF)
if(NOT BUILD_TESTING)
  message(STATUS "reset_config: tests off (-DBUILD_TESTING=ON builds them)")
elseif(RESET_CONFIG_FUZZ)
  message(STATUS "reset_config: tests on: the fuzz targets")
elseif(NOT RESET_CONFIG_UNIT_TESTS)
  message(STATUS "reset_config: tests on, but for the unit tests (RESET_CONFIG_UNIT_TESTS is OFF)")
elseif(NOT EXISTS "${GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(STATUS "reset_config: tests on, but for the unit tests: GoogleTest's sources are not in "
    "${GOOGLETEST_SOURCE_DIR} (apt-get install googletest, or set GOOGLETEST_SOURCE_DIR)")
else()
  set(reset_config_unit_tests ON)
  message(STATUS "reset_config: tests on, unit tests included")
endif()

if(BUILD_TESTING)
  add_subdirectory(tests)
else()
  # ctest in a build without its tests says what to do, rather than finding
  # nothing to run: one test, named with that line, that fails with it; also
  # for the board's preset, which runs its own label only.
  enable_testing()
  set(tests_off_line "tests off (BUILD_TESTING is OFF): configure this build again with -DBUILD_TESTING=ON")
  add_test(NAME "${tests_off_line}" COMMAND "${CMAKE_COMMAND}" -E echo "${tests_off_line}")
  set_tests_properties("${tests_off_line}" PROPERTIES FAIL_REGULAR_EXPRESSION "BUILD_TESTING")
  if(RESET_CONFIG_BOARD)
    add_test(NAME "board ${tests_off_line}" COMMAND "${CMAKE_COMMAND}" -E echo "${tests_off_line}")
    set_tests_properties("board ${tests_off_line}" PROPERTIES FAIL_REGULAR_EXPRESSION "BUILD_TESTING" LABELS board)
  endif()
endif()
