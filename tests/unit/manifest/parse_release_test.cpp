#include "manifest/parse_release.h"

#include <gtest/gtest.h>

#include <ostream>

#include "support/case_name.h"
#include "support/test_product.h"

namespace morvane {
namespace {

const std::string kBase = "https://updates.test/updates/";

struct Case {
  const char* name;
  std::string text;
  bool parses;
  std::string version = "";
  std::string zipName = "";
  std::optional<std::int64_t> size = std::nullopt;
  std::optional<std::string> sha = std::nullopt;
  std::string zipURL = "";  // checked when set
  std::optional<std::int64_t> blockMapSize = std::nullopt;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kDigest =
    "q2Z0a3lzW7e+JrnK0J3Xk5w9s2mFZ/1e0n3pO7Qw2P0qYtVw7h9yYv6h1P0k9Yb9j3o8oFQm7l0pQ1m5o4cZ4g==";

class ParseReleaseTest : public ::testing::TestWithParam<Case> {};

TEST_P(ParseReleaseTest, ReadsFields) {
  const Case& c = GetParam();
  const auto release = parseRelease(c.text, kBase);
  ASSERT_EQ(release.has_value(), c.parses);
  if (!c.parses) return;
  EXPECT_EQ(release->version, c.version);
  EXPECT_EQ(release->zipName, c.zipName);
  EXPECT_EQ(release->sizeBytes, c.size);
  EXPECT_EQ(release->sha512Base64, c.sha);
  EXPECT_EQ(release->blockMapSize, c.blockMapSize);
  EXPECT_EQ(release->zipURL, c.zipURL.empty() ? kBase + c.zipName : c.zipURL);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, ParseReleaseTest,
    ::testing::Values(
        Case{"typical",
             "version: 2.0.1\nfiles:\n  - url: MORVANE-2.0.1-mac.zip\n    sha512: " + kDigest +
                 "\n    size: 94371840\npath: MORVANE-2.0.1-mac.zip\nsha512: other\nreleaseDate: '2026-12-01'\n",
             true, "2.0.1", "MORVANE-2.0.1-mac.zip", 94371840, kDigest},
        Case{"several entries: first zip wins with its own size and digest, not the disk image's",
             "version: 3.0.0\nfiles:\n  - url: MORVANE-3.0.0.dmg\n    sha512: dmgSHA==\n    size: 111\n"
             "  - url: MORVANE-3.0.0-arm64-mac.zip\n    sha512: zipSHA==\n    size: 222\n"
             "  - url: MORVANE-3.0.0-mac.zip\n    size: 333\n",
             true, "3.0.0", "MORVANE-3.0.0-arm64-mac.zip", 222, "zipSHA=="},
        Case{"zip item without digest or size: the first in the text",
             "version: 3\nfiles:\n  - url: a.dmg\n    sha512: dmgSHA==\n    size: 111\n  - url: a.zip\n"
             "    blockMapSize: 9\npath: a.zip\nsha512: topSHA==\n",
             true, "3", "a.zip", 111, "dmgSHA==", "", 9},
        Case{"zip item with a size but no digest: its size, the first digest",
             "version: 3\nfiles:\n  - url: a.dmg\n    sha512: dmgSHA==\n    size: 111\n  - url: a.zip\n"
             "    size: 222\n",
             true, "3", "a.zip", 222, "dmgSHA=="},
        Case{"the item ends at a line indented no deeper than its dash",
             "version: 3\nfiles:\n- url: a.zip\npath: a.zip\n  size: 7\nsha512: topSHA==\n  - url: b.dmg\n"
             "    sha512: dmgSHA==\n",
             true, "3", "a.zip", 7, "topSHA=="},
        Case{"the item ends at the next list item, also a deeper one",
             "version: 3\nsha512: topSHA==\nfiles:\n  - url: a.zip\n      - url: b.dmg\n"
             "        sha512: dmgSHA==\n        size: 5\n",
             true, "3", "a.zip", 5, "topSHA=="},
        Case{"blank lines within the item belong to it",
             "version: 3\n- url: a.dmg\n  size: 1\n- url: a.zip\n\n  size: 2\n\n  sha512: zipSHA==\n",
             true, "3", "a.zip", 2, "zipSHA=="},
        Case{"an unconvertible size of the item is absent, not another item's",
             "version: 3\n- url: a.dmg\n  size: 1\n- url: a.zip\n  size: 99999999999999999999\n",
             true, "3", "a.zip", std::nullopt},
        Case{"CRLF line ends with a disk image first",
             "version: 3\r\nfiles:\r\n  - url: a.dmg\r\n    sha512: dmgSHA==\r\n    size: 111\r\n"
             "  - url: a.zip\r\n    sha512: zipSHA==\r\n    size: 222\r\n",
             true, "3", "a.zip", 222, "zipSHA=="},
        Case{"a byte-order mark before the version is skipped",
             "\xEF\xBB\xBFversion: 1.0\n- url: a.zip\n  size: 3\n", true, "1.0", "a.zip", 3},
        Case{"a byte-order mark before a CRLF manifest is skipped",
             "\xEF\xBB\xBFversion: 1.0\r\n- url: a.zip\r\n  sha512: x==\r\n", true, "1.0", "a.zip",
             std::nullopt, "x=="},
        Case{"a byte-order mark elsewhere is a character like others",
             "\n\xEF\xBB\xBFversion: 1.0\n- url: a.zip\n", false},
        Case{"no zip url at all", "version: 1.0\nfiles:\n  - url: a.dmg\n  - url: b.ZIP\n", false},
        Case{"name going on after .zip keeps the token up to its last .zip",
             "version: 1\n- url: app.zip.part.zip.tmp\n", true, "1", "app.zip.part.zip"},
        Case{"indented version is not a version", "  version: 1.0\n- url: a.zip\n", false},
        Case{"empty version takes the next line's first token",
             "version:\n\n  9.9.9 extra\n- url: a.zip\n", true, "9.9.9", "a.zip"},
        Case{"empty url takes the next token when it has .zip",
             "version: 1\n- url:\n  next.zip\n", true, "1", "next.zip"},
        Case{"comment after the version", "version: 1.2.3 # note\n- url: a.zip\n", true, "1.2.3", "a.zip"},
        // A value wrapped whole in one pair of YAML quotes is read without them;
        // anything else is read as written.
        Case{"single-quoted version", "version: '0.1.3-preview.20261026.12'\n- url: a.zip\n", true,
             "0.1.3-preview.20261026.12", "a.zip"},
        Case{"double-quoted version with a comment after it", "version: \"1.2.3\" # note\n- url: a.zip\n", true,
             "1.2.3", "a.zip"},
        Case{"two single quotes within single quotes stand for one", "version: 'it''s'''\n- url: a.zip\n", true,
             "it's'", "a.zip"},
        Case{"quoted version on the next line", "version:\n  '2.0'\n- url: a.zip\n", true, "2.0", "a.zip"},
        Case{"single-quoted url with a quote in the name", "version: 1\n- url: 'a''b.zip'\n", true, "1", "a'b.zip",
             std::nullopt, std::nullopt, kBase + "a'b.zip"},
        Case{"double-quoted url", "version: 1\n- url: \"MORVANE-2.0.0-mac.zip\"\n", true, "1",
             "MORVANE-2.0.0-mac.zip"},
        Case{"a quoted url keeps its item's size and digest",
             "version: 1\n- url: a.dmg\n  size: 1\n  sha512: dmgSHA==\n- url: \"b.zip\"\n  size: 2\n"
             "  sha512: zipSHA==\n",
             true, "1", "b.zip", 2, "zipSHA=="},
        Case{"single-quoted size, double-quoted digest",
             "version: 1\n- url: a.zip\n  size: '94371840'\n  sha512: \"" + kDigest + "\"\n", true, "1", "a.zip",
             94371840, kDigest},
        Case{"double-quoted size, single-quoted digest",
             "version: 1\n- url: a.zip\n  sha512: 'abc+/=='\n  size: \"7\"\n", true, "1", "a.zip", 7, "abc+/=="},
        Case{"a quote not closed is part of the version", "version: '1.2.3\n- url: a.zip\n", true, "'1.2.3",
             "a.zip"},
        Case{"a closing quote followed by more is part of the version", "version: '1.2'3'\n- url: a.zip\n", true,
             "'1.2'3'", "a.zip"},
        Case{"quotes that do not match are part of the version", "version: '1.2.3\"\n- url: a.zip\n", true,
             "'1.2.3\"", "a.zip"},
        Case{"an escape within double quotes is not read", "version: \"1.2\\t\"\n- url: a.zip\n", true,
             "\"1.2\\t\"", "a.zip"},
        Case{"an empty pair of quotes is the version as written", "version: ''\n- url: a.zip\n", true, "''",
             "a.zip"},
        Case{"white space within quotes: the first token as written", "version: '1.2 beta'\n- url: a.zip\n", true,
             "'1.2", "a.zip"},
        Case{"a quoted url going on after .zip: the token up to its last .zip, as written",
             "version: 1\n- url: 'app.zip.part'\n", true, "1", "'app.zip", std::nullopt, std::nullopt,
             kBase + "'app.zip"},
        Case{"a quoted size with more after it is no size", "version: 1\n- url: a.zip\n  size: '12'x\n", true, "1",
             "a.zip", std::nullopt},
        Case{"size at column 0 is not taken", "version: 1\n- url: a.zip\nsize: 5\n", true, "1", "a.zip",
             std::nullopt},
        Case{"size at column 0 under a blank line is taken", "version: 1\n- url: a.zip\n\nsize: 5\n", true,
             "1", "a.zip", 5},
        Case{"a key merely ending in size is not taken",
             "version: 1\n- url: a.zip\n  filesize: 7\n  size: 8\n", true, "1", "a.zip", 8},
        Case{"size beyond 64 bits is absent, the rest still parses",
             "version: 1\n- url: a.zip\n  size: 9223372036854775808\n", true, "1", "a.zip", std::nullopt},
        Case{"largest 64-bit size", "version: 1\n- url: a.zip\n  size: 9223372036854775807\n", true, "1",
             "a.zip", INT64_MAX},
        Case{"full-width digits are captured but not converted, later lines not consulted",
             "version: 1\n- url: a.zip\n  size: \xEF\xBC\x91\xEF\xBC\x92\n  size: 12\n", true, "1", "a.zip",
             std::nullopt},
        Case{"sha512 at the end of a longer key", "version: 1\n- url: a.zip\nblocksha512: abc+/=\n", true,
             "1", "a.zip", std::nullopt, "abc+/="},
        Case{"a digest in a quote not closed is passed over for a later one",
             "version: 1\n- url: a.zip\n  sha512: 'quoted\nsha512: plain==\n", true, "1", "a.zip",
             std::nullopt, "plain=="},
        Case{"CRLF line ends", "version: 1.0\r\nfiles:\r\n  - url: a.zip\r\n    size: 10\r\n    sha512: x==\r\n",
             true, "1.0", "a.zip", 10, "x=="},
        Case{"CR-only line ends", "version: 1.0\rfiles:\r  - url: a.zip\r    size: 10\r", true, "1.0", "a.zip",
             10},
        // The blockmap's size: of the zip's own item only.
        Case{"the zip item's blockMapSize",
             "version: 1\nfiles:\n  - url: a.zip\n    sha512: x==\n    size: 10\n    blockMapSize: 4321\n", true,
             "1", "a.zip", 10, "x==", "", 4321},
        Case{"a quoted blockMapSize", "version: 1\n- url: a.zip\n  blockMapSize: '77'\n", true, "1", "a.zip",
             std::nullopt, std::nullopt, "", 77},
        Case{"another item's blockMapSize is not the zip's",
             "version: 1\nfiles:\n  - url: a.dmg\n    blockMapSize: 9\n  - url: a.zip\n    size: 3\n"
             "blockMapSize: 8\n",
             true, "1", "a.zip", 3},
        Case{"a blockMapSize that is no whole number is absent",
             "version: 1\n- url: a.zip\n  blockMapSize: -5\n  size: 2\n", true, "1", "a.zip", 2},
        Case{"a blockMapSize beyond 64 bits is absent",
             "version: 1\n- url: a.zip\n  blockMapSize: 9223372036854775808\n", true, "1", "a.zip"},
        Case{"empty text", "", false},
        Case{"version without zip entry", "version: 1\n", false},
        Case{"non-ASCII archive name is percent-encoded as UTF-8",
             "version: 1\n- url: 安装包.zip\n", true, "1", "安装包.zip", std::nullopt, std::nullopt,
             kBase + "%E5%AE%89%E8%A3%85%E5%8C%85.zip"},
        Case{"slashes in the name stay path separators", "version: 1\n- url: mac/1.2.3/App.zip\n", true,
             "1", "mac/1.2.3/App.zip", std::nullopt, std::nullopt, kBase + "mac/1.2.3/App.zip"},
        Case{"absolute URL name is appended below the base, never followed",
             "version: 1\n- url: https://evil.example/x.zip\n", true, "1", "https://evil.example/x.zip",
             std::nullopt, std::nullopt, kBase + "https://evil.example/x.zip"},
        Case{"dot segments cannot climb out of the base", "version: 1\n- url: ../a/./../x.zip\n", true, "1",
             "../a/./../x.zip", std::nullopt, std::nullopt, kBase + "%2E%2E/a/%2E/%2E%2E/x.zip"},
        Case{"query and fragment characters are encoded", "version: 1\n- url: a?b#c%.zip\n", true, "1",
             "a?b#c%.zip", std::nullopt, std::nullopt, kBase + "a%3Fb%23c%25.zip"},
        Case{"NUL bytes are characters like others",
             std::string("version: 1\n\0junk\n- url: a.zip\n", 30), true, "1", "a.zip"},
        Case{"invalid UTF-8 gives none", "version: 1\n- url: a\xFF.zip\n", false}),
    test_support::CaseName{});

// Ties the parser to the product's real setting: the literal URL holds only while downloadBase
// ends in a slash, as the name is appended directly.
TEST(ParseRelease, FormsArchiveURLUnderTheProductsDownloadBase) {
  const auto release = parseRelease("version: 1\n- url: a.zip\n", testProduct().downloadBase);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->zipURL, "https://updates.morvane.example/updates/a.zip");
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// Hundreds of kilobytes of blank lines drive the size pattern's backtracking
// search quadratic; the parse must still come back, with the required fields.
TEST(ParseRelease, PathologicalBlankLinesDoNotHang) {
  // The version and url come before the filler, so the required fields don't depend on getting
  // through it. The loop adds 150000 lines of a space and a line break, 300000 bytes that look
  // like the indentation before a size key that never comes. Size and digest are left unchecked on
  // purpose, as this test is about returning at all.
  std::string text = "version: 1\n- url: a.zip\n";
  for (int i = 0; i < 150000; ++i) text += " \n";
  const auto release = parseRelease(text, kBase);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->zipName, "a.zip");
}

TEST(ParseRelease, LargeManifestIsReadToTheEnd) {
  // Grows the text to 50 million bytes with about 4.5 million filler lines, still below the 64 MiB
  // that manifestRequest() allows for a body. The filler starts at column 0 and so ends the a.zip
  // item, which means that both values at the end have to be found by the search through the whole
  // text.
  std::string text = "version: 1\n- url: a.zip\n";
  while (text.size() < 50'000'000) text += "key: value\n";
  // The two spaces before size matter, since a size at column 0 right below a filled line isn't
  // taken; sha512 is found at column 0 as well.
  text += "  size: 5\nsha512: abc=\n";
  const auto release = parseRelease(text, kBase);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->sizeBytes, 5);
  EXPECT_EQ(release->sha512Base64, "abc=");
}

}  // namespace
}  // namespace morvane
