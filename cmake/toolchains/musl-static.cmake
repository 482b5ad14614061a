# Static builds against musl (Debian's musl-dev for the target's architecture):
# the tool carries the little of the C library it uses and needs no program
# interpreter and no shared library, so it starts on any Linux of its
# architecture, whatever C library the device has (glibc of any age,
# uClibc-ng, musl). Included by the toolchain file of each musl triple after
# it has set MUSL_TRIPLE (e.g. arm-linux-musleabihf) and, to cross-build,
# CROSS_TRIPLE (the Debian cross compiler that compiles for it, e.g.
# arm-linux-gnueabihf); without CROSS_TRIPLE this machine's g++ builds.
#
# MUSL_STATIC_PIE (default ON) makes a static position-independent
# executable, loaded at a random address like the dynamic builds; OFF makes a
# plain static one at a fixed address, a little smaller (CHANGELOG.md's
# measurements for 1.1.0 have both sizes of every static build).

if(CROSS_TRIPLE)
  include("${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake")
  set(gnu_triple ${CROSS_TRIPLE})
else()
  set(CMAKE_CXX_COMPILER g++)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
    OUTPUT_VARIABLE gnu_triple OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

if(NOT DEFINED MUSL_STATIC_PIE)
  set(MUSL_STATIC_PIE ON)
endif()
# The checks CMake compiles while configuring read this file again: they must
# link the same way.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MUSL_STATIC_PIE)

set(musl_include /usr/include/${MUSL_TRIPLE})
set(musl_lib /usr/lib/${MUSL_TRIPLE})
if(NOT EXISTS "${musl_lib}/libc.a" OR NOT EXISTS "${musl_include}/stdio.h")
  message(FATAL_ERROR "musl for ${MUSL_TRIPLE} is missing: install musl-dev for that architecture")
endif()

# GCC's own files (its include folder, libgcc, crtbegin and crtend), where
# this compiler keeps them.
function(gcc_file name variable)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(${variable} "${path}" PARENT_SCOPE)
endfunction()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion
  OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
gcc_file(include gcc_include)
gcc_file(libgcc.a libgcc)

# Debian's GCC is configured for glibc: its C++ headers would pull in glibc's
# C headers. With the standard search path dropped, the C++ headers come
# first, then musl's C headers in place of glibc's, then GCC's own (stddef.h,
# stdarg.h), in the order GCC itself searches them. The C++ headers' glibc
# configuration asks __GLIBC_PREREQ, which musl does not define: 0 says no
# glibc feature is there. Only header-only parts of the C++ library work this
# way: <chrono> compiles, but its clocks are in the C++ runtime, which is not
# linked.
if(CROSS_TRIPLE)
  set(cxx_include /usr/${gnu_triple}/include/c++/${gcc_version})
  set(cxx_target_include ${cxx_include}/${gnu_triple})
else()
  set(cxx_include /usr/include/c++/${gcc_version})
  set(cxx_target_include /usr/include/${gnu_triple}/c++/${gcc_version})
endif()
string(JOIN " " CMAKE_CXX_FLAGS_INIT -nostdinc
  -isystem ${cxx_include} -isystem ${cxx_target_include}
  -isystem ${musl_include} -isystem ${gcc_include}
  "-D'__GLIBC_PREREQ(a,b)=0'")

# The link is spelt out: musl's start files and C library, GCC's crtbegin,
# crtend and libgcc, and nothing else. The C++ runtime library
# (libstdc++, libsupc++) is built for glibc and stays out: code that needs it
# fails to link. libgcc_eh stays out too (nothing here unwinds, and on x86-64
# it needs glibc's _dl_find_object).
if(MUSL_STATIC_PIE)
  # GCC's driver passes -static-pie on to the linker on x86-64 but not on
  # ARM, where it silently makes a dynamically linked binary: the linker is
  # asked directly. -z text refuses code that would need relocating in place,
  # which musl's start-up code cannot do in read-only pages.
  string(APPEND CMAKE_CXX_FLAGS_INIT " -fPIE")
  set(link_mode "-static -Wl,-pie,--no-dynamic-linker,-z,text")
  set(start_object ${musl_lib}/rcrt1.o)
  gcc_file(crtbeginS.o crtbegin)
  gcc_file(crtendS.o crtend)
else()
  # The compilers make position-independent code unless told otherwise.
  string(APPEND CMAKE_CXX_FLAGS_INIT " -fno-pie")
  set(link_mode "-static")
  set(start_object ${musl_lib}/crt1.o)
  gcc_file(crtbeginT.o crtbegin)
  gcc_file(crtend.o crtend)
endif()

# MUSL_LINK_FLAGS: what a triple's own toolchain file adds to the link.
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> ${link_mode} ${MUSL_LINK_FLAGS} -nostdlib -nostartfiles ${start_object} ${musl_lib}/crti.o ${crtbegin} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> -Wl,--start-group ${musl_lib}/libc.a ${libgcc} -Wl,--end-group ${crtend} ${musl_lib}/crtn.o")
