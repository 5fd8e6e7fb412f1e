#include "platform/dotted_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::platform {
namespace {

// Each row: a, b, and how a compares with b.
TEST(DottedVersion, ComparesFieldByFieldAsNumbers) {
  struct Row {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const std::vector<Row> rows = {
      {"10.15", "10.15.7", std::strong_ordering::less},  {"10.15.7", "11", std::strong_ordering::less},
      {"11", "14.4", std::strong_ordering::less},        {"14.4", "26.1", std::strong_ordering::less},
      {"14", "14.0", std::strong_ordering::equal},       {"14.0.0", "14", std::strong_ordering::equal},
      {"10.9", "10.10", std::strong_ordering::less},     {"010.2", "10.2", std::strong_ordering::equal},
      {"23.4.0", "23.3.9", std::strong_ordering::greater}, {"4294967295", "4294967294", std::strong_ordering::greater},
  };
  for (const Row& row : rows) {
    const auto a = dottedVersion(row.a);
    const auto b = dottedVersion(row.b);
    ASSERT_TRUE(a && b) << row.a << " " << row.b;
    EXPECT_EQ(compareDottedVersions(*a, *b), row.order) << row.a << " against " << row.b;
    EXPECT_EQ(compareDottedVersions(*b, *a), 0 <=> (row.order <=> 0)) << row.b << " against " << row.a;
  }
}

TEST(DottedVersion, ReadsOnlyDottedNumbers) {
  EXPECT_EQ(dottedVersion(" 14.4.1\n"), (std::vector<std::uint32_t>{14, 4, 1}));
  EXPECT_EQ(dottedVersion("26"), (std::vector<std::uint32_t>{26}));
  for (const char* text : {"", " ", "14.", ".14", "14..4", "v14", "14.4 beta", "14,4", "-14", "+14", "14.4-1",
                           "4294967296", "１４"}) {
    EXPECT_FALSE(dottedVersion(text)) << "[" << text << "]";
  }
}

}  // namespace
}  // namespace morvane::platform
