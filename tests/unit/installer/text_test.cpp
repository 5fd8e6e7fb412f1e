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

TEST(SizeText, RoundsHalfUpToMebibytes) {
  const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
      {std::nullopt, ""},
      {0, " · 0 MB"},
      {524287, " · 0 MB"},
      {524288, " · 1 MB"},
      {1572864, " · 2 MB"},
      {94371840, " · 90 MB"},
      {9223372036854251519, " · 8796093022207 MB"},  // largest size the 64-bit sum holds
      {INT64_MAX, " · 8796093022208 MB"},             // beyond it: no overflow, same rounding
  };
  for (const auto& [size, text] : cases) EXPECT_EQ(messages::sizeSuffix(size), text);
}

TEST(ProgressText, WholeMebibytesTruncated) {
  EXPECT_EQ(messages::downloadProgress("2.0.1", 5242880, 94371840), "正在下载 2.0.1… 5 / 90 MB");
  EXPECT_EQ(messages::downloadProgress("", 5242880, 94371840), "正在下载 … 5 / 90 MB");
  EXPECT_EQ(messages::downloadProgress("1", 0, 94371840), "正在下载 1… 0 / 90 MB");
  EXPECT_EQ(messages::downloadProgress("1", 1048575, 1000), "正在下载 1… 0 / 0 MB");
  EXPECT_EQ(messages::downloadProgress("1", 1048576, 2097151), "正在下载 1… 1 / 1 MB");
}

}  // namespace
}  // namespace morvane
