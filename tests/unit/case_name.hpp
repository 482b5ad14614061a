// Parameterised cases are named by their table entry's own name, not by
// gtest's byte dump of the parameter: the name stays the same from build to
// build, so `ctest -R` can pick a case and a failure says which one broke.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace reset_config::testing {

struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace reset_config::testing
