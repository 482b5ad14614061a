# Which tests this build has. A device build needs none of them: a plain
# configure, with any toolchain file and nothing of the tests installed,
# builds and installs the tool. The tests are built when asked for
# (BUILD_TESTING, as the presets do, or RESET_CONFIG_UNIT_TESTS), or by
# default where GoogleTest's sources are found; the unit tests need those
# sources, the other tests do not.
# A decision made here by default is not cached: installing GoogleTest later
# turns the tests on at the next configure.

set(GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest source tree, built with the tool's compiler for the unit tests (Debian: googletest)")
if(EXISTS "${GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  set(googletest_found ON)
else()
  set(googletest_found OFF)
endif()
set(googletest_missing "GoogleTest's sources are not in ${GOOGLETEST_SOURCE_DIR} \
(apt-get install googletest, or set GOOGLETEST_SOURCE_DIR)")

# Unit tests asked for by hand ask for the tests.
if(NOT DEFINED CACHE{BUILD_TESTING})
  if(googletest_found OR (DEFINED CACHE{RESET_CONFIG_UNIT_TESTS} AND RESET_CONFIG_UNIT_TESTS))
    set(BUILD_TESTING ON)
  else()
    set(BUILD_TESTING OFF)
  endif()
endif()
include(CTest)

# What the tests cover, set by the presets.
if(NOT DEFINED CACHE{RESET_CONFIG_UNIT_TESTS})
  set(RESET_CONFIG_UNIT_TESTS ${googletest_found})
endif()
option(RESET_CONFIG_UNIT_TESTS
  "Build and run the GoogleTest unit tests (they need the C++ runtime library, which the musl builds lack)" ON)
option(RESET_CONFIG_FUZZ "Build the libFuzzer targets (with clang) instead of the other tests" OFF)
option(RESET_CONFIG_STATIC_ANALYSIS "Run clang-format, clang-tidy, cppcheck, shellcheck and mandoc as tests" OFF)
option(RESET_CONFIG_CHECK_FOOTPRINT "Check the libraries and stripped size of reset_config" ON)
option(RESET_CONFIG_BOARD "Register the tests on the emulated ARM board (label board; the static ARM presets)" OFF)
set(RESET_CONFIG_BOARD_ARCH "armhf" CACHE STRING "Which emulated board runs the tool: armhf or arm64 (BOARD_ARCH)")
option(RESET_CONFIG_TOOLCHAIN_CHECKS
  "Build the tool for armhf with clang and GNU ld, and with clang and lld, as toolchain files of one's own would (label toolchain)" OFF)
option(RESET_CONFIG_RELEASE_CHECKS
  "Check that scripts/release.sh gives the same bytes from two source folders (label release; minutes)" OFF)

# Only a unit-test setting given by hand gets here without GoogleTest.
if(BUILD_TESTING AND RESET_CONFIG_UNIT_TESTS AND NOT RESET_CONFIG_FUZZ AND NOT googletest_found)
  message(FATAL_ERROR "RESET_CONFIG_UNIT_TESTS is ON, but ${googletest_missing}; "
    "or configure with -DRESET_CONFIG_UNIT_TESTS=OFF")
endif()

# One line that says which tests are off, and why.
if(NOT BUILD_TESTING)
  if(DEFINED CACHE{BUILD_TESTING})
    message(STATUS "reset_config: tests off: BUILD_TESTING is OFF (ctest says so and fails; "
      "configure again with -DBUILD_TESTING=ON to build them)")
  else()
    message(STATUS "reset_config: tests off: ${googletest_missing}; "
      "-DBUILD_TESTING=ON builds the tests that need no GoogleTest")
  endif()
elseif(NOT RESET_CONFIG_UNIT_TESTS AND NOT RESET_CONFIG_FUZZ)
  if(DEFINED CACHE{RESET_CONFIG_UNIT_TESTS})
    message(STATUS "reset_config: unit tests off: RESET_CONFIG_UNIT_TESTS is OFF; the other tests are on")
  else()
    message(STATUS "reset_config: unit tests off: ${googletest_missing}; the other tests are on")
  endif()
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
