/*
 * Checks the file name derived from an optional download URL against a table of expected results.
 */
#include "download/url_file_name.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(DownloadFileName, LastPathComponentOfTheOriginalURL) {
  // Names holding %2F or %00 stay encoded, and a trailing slash yields the folder before it.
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
  // A mismatch doesn't stop the loop, so the streamed URL tells which row failed.
  for (const auto& [url, name] : cases) EXPECT_EQ(downloadFileName(url), name) << url.value_or("(none)");
}

}  // namespace
}  // namespace morvane
