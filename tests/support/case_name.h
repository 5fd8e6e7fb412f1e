#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace morvane::test_support {

// A GoogleTest name from a case's own words: letters and digits stay, every other byte becomes '_'. The name
// depends on the case alone, never on its row, so a name cited elsewhere holds when rows are added or moved.
inline std::string testName(std::string_view words) {
  std::string name(words);
  for (char& ch : name) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool kept = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    if (!kept) ch = '_';
  }
  return name;
}

// Names each instance of a parameterised suite after the `name` field of its case.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return testName(info.param.name);
  }
};

}  // namespace morvane::test_support
