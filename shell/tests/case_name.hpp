#pragma once

#include <string>

#include <gtest/gtest.h>

namespace shell::testing {

// Names each case of a parameterised test after its `name` member.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return info.param.name;
  }
};

}  // namespace shell::testing
