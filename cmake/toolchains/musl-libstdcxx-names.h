// Force-included in the static builds against musl (musl-static.cmake).
//
// Debian's C++ headers are configured for glibc, and in C++20 <chrono> pulls
// in <sstream> and with it the declarations of the locale facets, which name
// glibc's locale type and its character-class bits. musl has the same locale
// type under its POSIX name; the bits only declare std::ctype_base's masks
// (glibc's little-endian values, as the headers were configured with them).
// Neither can reach a binary: what would use them lives in the C++ runtime
// library, which these builds never link, so any use is a link error.
#pragma once

#define __locale_t locale_t

#define _ISupper 0x0100
#define _ISlower 0x0200
#define _ISalpha 0x0400
#define _ISdigit 0x0800
#define _ISxdigit 0x1000
#define _ISspace 0x2000
#define _ISprint 0x4000
#define _ISblank 0x0001
#define _IScntrl 0x0002
#define _ISpunct 0x0004
