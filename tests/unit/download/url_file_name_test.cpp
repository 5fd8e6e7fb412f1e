/*
 * Checks how an archive's name is taken from its URL and shortened to a byte limit. One table goes
 * through downloadFileName and the other through fittingFileName, and both functions answer
 * "update.zip" when no usable name is left.
 */
#include "download/url_file_name.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(DownloadFileName, LastPathComponentOfTheOriginalURL) {
  // Query and fragment are cut off and escapes decoded to UTF-8, but a name that would gain a
  // slash or a NUL byte by decoding keeps its escapes.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://h/updates/MORVANE-2.0.1-mac.zip", "MORVANE-2.0.1-mac.zip"},
      {"https://h/updates/a.zip?token=1#x", "a.zip"},
      {"https://h/updates/%E5%AE%89%20%E8%A3%85.zip", "安 装.zip"},
      {"https://h/updates/..%2F..%2Fx.zip", "..%2F..%2Fx.zip"},  // decoded it would leave the folder
      {"https://h/updates/a%00.zip", "a%00.zip"},
      {"https://h/updates/", "updates"},
      {"https://h", "update.zip"},
      {"not a url", "update.zip"},
      {std::nullopt, "update.zip"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(downloadFileName(url), name) << url.value_or("(none)");
}

TEST(FittingFileName, KeepsAFittingNameAndShortensALongOneWithItsZip) {
  const std::string longStem(300, 'a');
  const std::string chinese = "安装";  // 3 bytes a character
  struct Case {
    std::string name;
    // A count of bytes: with 12, "abcd" and ".zip" take 8, and the 4 left hold one 3-byte
    // character.
    std::size_t maximum;
    std::string expected;
  } cases[] = {
      {"MORVANE-2.0.1-mac.zip", 255, "MORVANE-2.0.1-mac.zip"},
      {std::string(251, 'a') + ".zip", 255, std::string(251, 'a') + ".zip"},  // exactly the limit
      {longStem + ".zip", 255, std::string(251, 'a') + ".zip"},
      {longStem + ".ZIP", 255, std::string(251, 'a') + ".ZIP"},
      {longStem + ".tar", 255, std::string(255, 'a')},
      // 4 + 3n bytes of stem: the cut goes back to the start of a character.
      {"abcd" + chinese + chinese + ".zip", 12, "abcd安.zip"},
      {chinese + chinese + ".zip", 7, "安.zip"},
      {chinese + ".zip", 6, "update.zip"},  // no whole character fits before ".zip"
      {longStem + ".zip", 4, "update.zip"},
  };
  for (const auto& c : cases) {
    const std::string fitted = fittingFileName(c.name, c.maximum);
    EXPECT_EQ(fitted, c.expected) << c.name.substr(0, 40) << " in " << c.maximum;
    // The fallback may exceed the limit: its 10 bytes are the answer for 6 and 4 too.
    if (fitted != "update.zip") {
      EXPECT_LE(fitted.size(), c.maximum);
    }
  }
}

}  // namespace
}  // namespace morvane
