# This machine (x86-64), static against musl (musl-dev), compiled by g++.
set(MUSL_TRIPLE x86_64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake")
