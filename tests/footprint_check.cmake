# What the tool costs a device, checked on every build:
#   cmake -DBINARY=... -DSTRIP=... -DREADELF=... [-DBUDGET=bytes] -P footprint_check.cmake
# The executable must need the C library and nothing else, and its stripped
# size must stay within BUDGET when one is set.

cmake_minimum_required(VERSION 3.25)

set(stripped "${BINARY}.stripped")
execute_process(COMMAND "${STRIP}" -o "${stripped}" "${BINARY}" COMMAND_ERROR_IS_FATAL ANY)
file(SIZE "${stripped}" size)
file(REMOVE "${stripped}")

execute_process(COMMAND "${READELF}" -d "${BINARY}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" needed_lines "${dynamic}")
set(needed "")
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${line}")
  list(APPEND needed "${library}")
endforeach()

message(STATUS "stripped size ${size} bytes, needs: ${needed}")
if(NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "reset_config must need libc.so.6 and nothing else; it needs: ${needed}")
endif()
if(BUDGET AND size GREATER BUDGET)
  message(FATAL_ERROR "stripped reset_config is ${size} bytes, over its budget of ${BUDGET}")
endif()
