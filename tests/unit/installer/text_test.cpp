#include <gtest/gtest.h>

#include "installer/messages.h"
#include "platform/text.h"

namespace morvane {
namespace {

TEST(Trimmed, RemovesUnicodeWhiteSpaceAndLineBreaksAtBothEnds) {
  EXPECT_EQ(platform::trimmed(" \t\r\n 1.2.3 \n"), "1.2.3");
  EXPECT_EQ(platform::trimmed("\xE3\x80\x80" "a b" "\xC2\x85\xE2\x80\xA8"), "a b");  // ideographic space, NEL, LS
  EXPECT_EQ(platform::trimmed("\xC2\xA0x\xE2\x80\x83"), "x");                          // no-break and em space
  EXPECT_EQ(platform::trimmed(" \n\t "), "");
  EXPECT_EQ(platform::trimmed("inner  space"), "inner  space");
}

// The offer's size is in mebibytes rounded half up (the text around the
// number: messages_test).
TEST(SizeText, RoundsHalfUpToMebibytes) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},
      {524287, 0},
      {524288, 1},
      {1572864, 2},
      {94371840, 90},
      {9223372036854251519, 8796093022207},  // largest size the 64-bit sum holds
      {INT64_MAX, 8796093022208},             // beyond it: no overflow, same rounding
  };
  for (const auto& [size, mebibytes] : cases) EXPECT_EQ(roundedMebibytes(size), mebibytes) << size;
  EXPECT_EQ(messages::sizeSuffix(std::nullopt), "");
}

// The progress text: the version's downloading text, then both sizes in
// whole mebibytes, truncated.
TEST(ProgressText, WholeMebibytesTruncated) {
  EXPECT_EQ(messages::downloadProgress("2.0.1", 5242880, 94371840), messages::downloading("2.0.1") + " 5 / 90 MB");
  EXPECT_EQ(messages::downloadProgress("", 5242880, 94371840), messages::downloading("") + " 5 / 90 MB");
  EXPECT_EQ(messages::downloadProgress("1", 0, 94371840), messages::downloading("1") + " 0 / 90 MB");
  EXPECT_EQ(messages::downloadProgress("1", 1048575, 1000), messages::downloading("1") + " 0 / 0 MB");
  EXPECT_EQ(messages::downloadProgress("1", 1048576, 2097151), messages::downloading("1") + " 1 / 1 MB");
}

}  // namespace
}  // namespace morvane
