#include "installer/presentation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "installer/messages.h"
#include "support/case_name.h"

namespace morvane {
namespace {

Release release() {
  return {"2.0.1", "https://updates.morvane.example/updates/MORVANE-2.0.1-mac.zip", "MORVANE-2.0.1-mac.zip",
          94371840, "AAAA", std::nullopt};
}

InstallerState in(Phase phase) {
  InstallerState state;
  state.phase = phase;
  state.appName = "MORVANE";
  // A release is known from the offer onwards, so the two phases before it go without one. Rows
  // that need a later phase without a release reset it themselves.
  if (phase != Phase::preparing && phase != Phase::fetching) state.release = release();
  return state;
}

// Runs change last, after phase and release are filled in, so a row can overwrite or reset what
// the plain in() set. The callable has to take the state by reference; with a by-value parameter
// the edit would be lost without a compile error.
template <typename Change>
InstallerState in(Phase phase, Change change) {
  InstallerState state = in(phase);
  change(state);
  return state;
}

const Offer kUpdateFrom190{OfferKind::update, "1.9.0"};

struct PresentationCase {
  const char* name;
  InstallerState state;
  Presentation shown;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PresentationCase; a failure then names the row.
void PrintTo(const PresentationCase& c, std::ostream* os) { *os << c.name; }
class PresentationTest : public ::testing::TestWithParam<PresentationCase> {};

// Values behind hidden parts count too: a finished state has to carry bar value 100 although its
// bar isn't shown.
TEST_P(PresentationTest, ShowsTheWholeState) { EXPECT_EQ(present(GetParam().state), GetParam().shown); }

constexpr ButtonAction primary = ButtonAction::primaryAction;
constexpr ButtonAction close = ButtonAction::closeWindow;
const std::string kInitial = messages::initialDetail;
const std::string kZip = "MORVANE-2.0.1-mac.zip";
// Needs kZip defined above it, since strings at namespace scope are initialised in the order they
// appear.
const std::string kOfferedDetail = kZip + messages::sizeSuffix(94371840);
const std::string kLatest = messages::latestVersionPrefix + std::string("2.0.1");
// Used both as the state's failure and as the expected detail, so the row checks that the failure
// text is passed on unchanged.
const std::string kHostFailure = messages::fetchFailed(platform::urlError(platform::UrlErrorCode::cannotFindHost));
const std::string kTimeOut = messages::downloadFailed(platform::urlError(platform::UrlErrorCode::timedOut));
const std::string kMvFailure = messages::installFailed("mv: cannot move (1)");

// The button title follows the offer, or is install when there is none, until a failure turns it
// into retry. A renewed fetch is the exception: it shows install beside the old message. The bar
// value is a percentage: 47185920 of 94371840 gives 50, verifying and installing give 100, and
// finished and cancelled hold 100 behind a hidden bar.
INSTANTIATE_TEST_SUITE_P(
    Phases, PresentationTest,
    ::testing::Values(
        //                               status, detail, button, enabled, action, bar shown, bar value, spinner
        PresentationCase{"preparing", in(Phase::preparing),
                         {messages::preparing, kInitial, messages::install, true, primary, false, 0, false}},
        PresentationCase{"fetching", in(Phase::fetching),
                         {messages::fetching, kInitial, messages::install, false, primary, false, 0, true}},
        PresentationCase{"fetching again after a failure keeps its message",
                         in(Phase::fetching, [](InstallerState& s) { s.failure = kHostFailure; }),
                         {messages::fetching, kHostFailure, messages::install, false, primary, false, 0, true}},
        PresentationCase{"offered install", in(Phase::offered),
                         {kLatest, kOfferedDetail, messages::install, true, primary, false, 0, false}},
        PresentationCase{"offered install without a size",
                         in(Phase::offered, [](InstallerState& s) { s.release->sizeBytes.reset(); }),
                         {kLatest, kZip, messages::install, true, primary, false, 0, false}},
        PresentationCase{"offered update", in(Phase::offered, [](InstallerState& s) { s.offer = kUpdateFrom190; }),
                         {messages::updateAvailable("1.9.0", "2.0.1"), kOfferedDetail, messages::update, true, primary,
                          false, 0, false}},
        PresentationCase{"offered reinstall",
                         in(Phase::offered, [](InstallerState& s) { s.offer = {OfferKind::reinstall, "2.0.1"}; }),
                         {std::string(messages::installedPrefix) + "2.0.1", messages::reinstallNote,
                          messages::reinstall, true, primary, false, 0, false}},
        PresentationCase{"downloading before any progress",
                         in(Phase::downloading, [](InstallerState& s) { s.offer = kUpdateFrom190; }),
                         {messages::downloading("2.0.1"), kZip, messages::update, false, primary, true, 0, true}},
        PresentationCase{"downloading with progress",
                         in(Phase::downloading, [](InstallerState& s) { s.progress = {{47185920, 94371840}}; }),
                         {messages::downloadProgress("2.0.1", 47185920, 94371840), kZip, messages::install, false,
                          primary, true, 50, true}},
        PresentationCase{"downloading again after a failure keeps the retry title",
                         in(Phase::downloading, [](InstallerState& s) { s.failure = kTimeOut; }),
                         {messages::downloading("2.0.1"), kZip, messages::retry, false, primary, true, 0, true}},
        PresentationCase{"verifying", in(Phase::verifying),
                         {messages::verifying, kZip, messages::install, false, primary, true, 100, true}},
        PresentationCase{"installing", in(Phase::installing),
                         {messages::installing, messages::needsAdmin, messages::install, false, primary, true, 100,
                          true}},
        PresentationCase{"finished",
                         in(Phase::finished, [](InstallerState& s) { s.installedVersion = "2.0.1"; }),
                         {messages::finishedStatus, messages::finishedDetail("MORVANE", "2.0.1"), messages::done, true,
                          close, false, 100, false}},
        PresentationCase{"finished without a version shows an empty one",
                         in(Phase::finished, [](InstallerState& s) { s.release.reset(); }),
                         {messages::finishedStatus, messages::finishedDetail("MORVANE", ""), messages::done, true, close,
                          false, 100, false}},
        PresentationCase{"cancelled keeps the title that started it",
                         in(Phase::cancelled, [](InstallerState& s) { s.offer = kUpdateFrom190; }),
                         {messages::cancelledStatus, messages::cancelledDetail, messages::update, true, primary, false,
                          100, false}},
        PresentationCase{"failed fetching",
                         in(Phase::failed,
                            [](InstallerState& s) {
                              // in() gives a failed state a release, but a failed fetch has none
                              // to show, so it is dropped here.
                              s.release.reset();
                              s.failure = messages::manifestInvalid;
                              s.failedIn = Phase::fetching;
                            }),
                         {messages::notFinished, messages::manifestInvalid, messages::retry, true, primary, false, 0, false}},
        PresentationCase{"failed downloading hides the bar where it stopped",
                         in(Phase::failed,
                            [](InstallerState& s) {
                              s.failure = kTimeOut;
                              s.failedIn = Phase::downloading;
                              // 50 of 100 gives the value 50, which is kept although the bar is
                              // hidden.
                              s.progress = {{50, 100}};
                            }),
                         {messages::notFinished, kTimeOut, messages::retry, true, primary, false, 50, false}},
        PresentationCase{"failed verifying keeps the full bar",
                         in(Phase::failed,
                            [](InstallerState& s) {
                              s.failure = messages::noApplication;
                              // No progress is set, so the expected 100 follows from the phase
                              // that failed and not from a byte count.
                              s.failedIn = Phase::verifying;
                            }),
                         {messages::notFinished, messages::noApplication, messages::retry, true, primary, true, 100, false}},
        PresentationCase{"failed installing keeps the full bar",
                         in(Phase::failed,
                            [](InstallerState& s) {
                              s.failure = kMvFailure;
                              s.failedIn = Phase::installing;
                            }),
                         {messages::notFinished, kMvFailure, messages::retry, true, primary, true, 100, false}}),
    test_support::CaseName{});

// Only the working phases keep the button from being pressed and turn the spinner.
// The working phases, by their rows, are the ones that keep the button from
// being pressed; a full-bar phase shows its bar full, and keeps it if it fails.
TEST(Presentation, TheButtonIsDisabledExactlyWhileTheSpinnerTurns) {
  std::set<std::string> names;
  for (const Phase phase : kAllPhases) {
    SCOPED_TRACE(phaseName(phase));
    const Presentation shown = present(in(phase));
    EXPECT_EQ(shown.buttonEnabled, !shown.spinnerRunning);
    EXPECT_EQ(shown.spinnerRunning, isWorking(phase));
    EXPECT_FALSE(shown.status.empty());
    EXPECT_FALSE(shown.buttonTitle.empty());
    // second is false when the name is already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(names.insert(phaseName(phase)).second) << "two phases share a name";
    const bool fullBar = traitsOf(phase).bar == Bar::full;
    // Both halves are needed: finished and cancelled have the value 100 but a hidden bar, so the
    // value alone would count them as full.
    EXPECT_EQ(shown.progressVisible && shown.progressValue == 100, fullBar);
    const Presentation failedHere = present(in(Phase::failed, [phase](InstallerState& s) {
      s.failure = messages::downloadIncomplete;
      s.failedIn = phase;
    }));
    // A failure must not change the answer: verifying stays visible at 100, while downloading
    // isn't full before or after.
    EXPECT_EQ(failedHere.progressVisible && failedHere.progressValue == 100, fullBar);
  }
}

}  // namespace
}  // namespace morvane
