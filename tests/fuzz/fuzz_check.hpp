// What the fuzz targets share: a check that stops the run on a broken
// property, so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace reset_config::fuzzing {

inline void Require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "broken property: %s\n", property);
    std::abort();
  }
}

}  // namespace reset_config::fuzzing
