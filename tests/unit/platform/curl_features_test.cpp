// Looking a libcurl feature up by name, as the system's trust on macOS is
// found (AppleSecTrust has no bit of its own).

#include "platform/curl_features.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/case_name.h"

namespace morvane::platform {
namespace {

struct FeatureCase {
  const char* name;
  int age;
  std::vector<const char*> features;  // without the closing null; empty: no list at all
  bool expected;
};

void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

class LibcurlFeature : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(LibcurlFeature, IsFoundByItsExactName) {
  const FeatureCase& c = GetParam();
  std::vector<const char*> names = c.features;
  names.push_back(nullptr);
  curl_version_info_data info{};
  info.age = static_cast<CURLversion>(c.age);
  info.feature_names = c.features.empty() ? nullptr : names.data();
  EXPECT_EQ(libcurlHasFeature(info, "AppleSecTrust"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LibcurlFeature,
    ::testing::Values(
        FeatureCase{"listed", CURLVERSION_ELEVENTH, {"SSL", "AppleSecTrust", "IPv6"}, true},
        FeatureCase{"listed_last", CURLVERSION_NOW, {"SSL", "AppleSecTrust"}, true},
        FeatureCase{"not_listed", CURLVERSION_ELEVENTH, {"SSL", "NativeCA", "IPv6"}, false},
        FeatureCase{"only_a_prefix_of_it", CURLVERSION_ELEVENTH, {"AppleSec"}, false},
        FeatureCase{"longer_name", CURLVERSION_ELEVENTH, {"AppleSecTrust2"}, false},
        FeatureCase{"no_list", CURLVERSION_ELEVENTH, {}, false},
        // A libcurl before 7.87 has no list, whatever the field would hold.
        FeatureCase{"too_old_for_a_list", CURLVERSION_TENTH, {"AppleSecTrust"}, false}),
    test_support::CaseName{});

TEST(LibcurlFeature, RunningLibcurlOnThisSystem) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(libcurlHasFeature(*info, "SSL"));
#if !defined(__APPLE__)
  EXPECT_FALSE(libcurlHasFeature(*info, "AppleSecTrust"));
#endif
}

}  // namespace
}  // namespace morvane::platform
