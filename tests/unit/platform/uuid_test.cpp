/*
 * Checks the form of the text from randomUUIDString() and that repeated calls differ, both by
 * sampling a number of calls.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>

namespace morvane::platform {
namespace {

TEST(RandomUUID, IsCanonicalUpperCaseVersion4) {
  // 8-4-4-4-12 upper-case hex; version nibble 4; variant bits 10 (8, 9, A or B).
  const std::regex canonical(
      "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  for (int i = 0; i < 32; ++i) {
    const std::string text = randomUUIDString();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_TRUE(std::regex_match(text, canonical)) << text;
  }
}

TEST(RandomUUID, DiffersEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(randomUUIDString());
  // A set drops duplicates, so a single repeat would leave fewer than 1000 entries.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace morvane::platform
