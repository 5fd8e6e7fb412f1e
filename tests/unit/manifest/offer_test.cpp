/*
 * Checks the steps around the update manifest: the request for it, the reading of its reply, the
 * lookup of the installed version and the offer that follows from comparing the two versions.
 * Nothing here touches the network or starts a tool; replies are built by hand and a fake
 * ToolRunner answers from a map.
 */
#include "manifest/offer.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "manifest/fetch_manifest.h"
#include "support/case_name.h"

namespace morvane {
namespace {

struct OfferForCase {
  const char* name;
  std::optional<std::string> installed;
  std::string latest;
  Offer offer;
};
void PrintTo(const OfferForCase& c, std::ostream* os) { *os << c.name; }
class OfferForTest : public ::testing::TestWithParam<OfferForCase> {};

// Canonical equivalence means that e followed by a combining acute (CC 81) equals the single
// character é (C3 A9), though their bytes differ. The offer still carries the installed version in
// its own spelling.
TEST_P(OfferForTest, ComparesUnderCanonicalEquivalence) {
  EXPECT_EQ(offerFor(GetParam().installed, GetParam().latest), GetParam().offer);
}

// Versions are compared for equality, not order: an installed 3.0 against a latest 2.0.1 is
// offered as an update too.
INSTANTIATE_TEST_SUITE_P(
    Versions, OfferForTest,
    ::testing::Values(
        OfferForCase{"nothing installed", std::nullopt, "2.0.1", {OfferKind::install, std::nullopt}},
        OfferForCase{"same version", "2.0.1", "2.0.1", {OfferKind::reinstall, "2.0.1"}},
        OfferForCase{"older", "1.9.0", "2.0.1", {OfferKind::update, "1.9.0"}},
        OfferForCase{"newer", "3.0", "2.0.1", {OfferKind::update, "3.0"}},
        OfferForCase{"decomposed installed, composed latest", "2.0.1-e\xCC\x81", "2.0.1-\xC3\xA9",
                     {OfferKind::reinstall, "2.0.1-e\xCC\x81"}},
        OfferForCase{"another letter is another version", "2.0.1-e", "2.0.1-\xC3\xA9",
                     {OfferKind::update, "2.0.1-e"}}),
    test_support::CaseName{});

TEST(InstalledVersion, IsTheFirstBundleThatHasOne) {
  std::vector<std::string> asked;
  const std::map<std::string, RunResult> answers = {
      {"/Applications/MORVANE.app/Contents/Info.plist", {1, "Print: Entry, Does Not Exist"}},
      {"/Applications/Morvane Desktop.app/Contents/Info.plist", {0, "1.2.0\n"}},
  };
  // The third argument is the plist path. at() throws on a shorter argument list or an unlisted
  // path, so an unexpected call fails the test.
  const ToolRunner run = [&](const std::string&, const std::vector<std::string>& arguments, const ToolEnvironment&) {
    asked.push_back(arguments.at(2));
    return answers.at(arguments.at(2));
  };
  // The first bundle's tool run exits with 1 and is passed over; the second prints 1.2.0 with a
  // line break, which is trimmed off.
  EXPECT_EQ(installedVersion({"/Applications/MORVANE.app", "/Applications/Morvane Desktop.app"}, run), "1.2.0");
  // Has to come before the next lookup, which adds a third entry.
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_EQ(installedVersion({"/Applications/MORVANE.app"}, run), std::nullopt);
}

TEST(ManifestReply, ReadsTheReleaseOrSaysWhyThereIsNone) {
  const std::string base = "https://updates.morvane.example/updates/";
  const auto release = readManifestReply(platform::DataReply(std::string("version: 2\n- url: a.zip\n")), base);
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release.value().zipURL, base + "a.zip");

  const platform::Error lost = platform::urlError(platform::UrlErrorCode::networkConnectionLost);
  // The partial body would parse as a manifest by itself, so this shows that the error takes
  // precedence.
  const auto failed = readManifestReply(platform::DataTransferFailure{lost, "version: 2\n- url: a.zip\n"}, base);
  ASSERT_FALSE(failed.ok());  // bytes before an error are no manifest
  const auto* transfer = std::get_if<manifest_failure::TransferFailed>(&failed.error());
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->error.code, lost.code);

  // A body over the length limit counts as unreadable, unlike the lost connection above, which is
  // a failed transfer.
  const auto tooLong = readManifestReply(
      platform::DataTransferFailure{platform::urlError(platform::UrlErrorCode::dataLengthExceedsMaximum), {}}, base);
  for (const auto& unreadable : {tooLong, readManifestReply(std::string("\xFF"), base),
                                 readManifestReply(std::string("<html>"), base)}) {
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(std::holds_alternative<manifest_failure::Unreadable>(unreadable.error()));
  }
}

TEST(ManifestRequest, AsksTheOriginWithABoundedBody) {
  const platform::Request request = manifestRequest("https://updates.morvane.example/updates/latest-mac.yml");
  EXPECT_EQ(request.url, "https://updates.morvane.example/updates/latest-mac.yml");
  EXPECT_EQ(request.timeoutInterval, 60);
  EXPECT_EQ(request.cachePolicy, platform::CachePolicy::reloadIgnoringLocalAndRemoteCacheData);
  EXPECT_EQ(request.maximumBodyLength, 64 * 1024 * 1024);
}

}  // namespace
}  // namespace morvane
