#include "installer/presentation.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "support/case_name.h"

namespace morvane {
namespace {

Release release() {
  return {"2.0.1", "https://updates.morvane.example/updates/MORVANE-2.0.1-mac.zip", "MORVANE-2.0.1-mac.zip",
          94371840, "AAAA"};
}

InstallerState in(Phase phase) {
  InstallerState state;
  state.phase = phase;
  state.appName = "MORVANE";
  if (phase != Phase::preparing && phase != Phase::fetching) state.release = release();
  return state;
}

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
void PrintTo(const PresentationCase& c, std::ostream* os) { *os << c.name; }
class PresentationTest : public ::testing::TestWithParam<PresentationCase> {};

TEST_P(PresentationTest, ShowsTheWholeState) { EXPECT_EQ(present(GetParam().state), GetParam().shown); }

constexpr ButtonAction primary = ButtonAction::primaryAction;
constexpr ButtonAction close = ButtonAction::closeWindow;
const std::string kInitial = "安装完成后会自动打开。旧版本会被移到废纸篓。";

INSTANTIATE_TEST_SUITE_P(
    Phases, PresentationTest,
    ::testing::Values(
        //                               status, detail, button, enabled, action, bar shown, bar value, spinner
        PresentationCase{"preparing", in(Phase::preparing),
                         {"准备中…", kInitial, "安装", true, primary, false, 0, false}},
        PresentationCase{"fetching", in(Phase::fetching),
                         {"正在获取最新版本…", kInitial, "安装", false, primary, false, 0, true}},
        PresentationCase{"fetching again after a failure keeps its message",
                         in(Phase::fetching, [](InstallerState& s) { s.failure = "无法获取版本信息：找不到服务器"; }),
                         {"正在获取最新版本…", "无法获取版本信息：找不到服务器", "安装", false, primary, false, 0, true}},
        PresentationCase{"offered install", in(Phase::offered),
                         {"最新版本 2.0.1", "MORVANE-2.0.1-mac.zip · 90 MB", "安装", true, primary, false, 0, false}},
        PresentationCase{"offered install without a size",
                         in(Phase::offered, [](InstallerState& s) { s.release->sizeBytes.reset(); }),
                         {"最新版本 2.0.1", "MORVANE-2.0.1-mac.zip", "安装", true, primary, false, 0, false}},
        PresentationCase{"offered update", in(Phase::offered, [](InstallerState& s) { s.offer = kUpdateFrom190; }),
                         {"可以更新：1.9.0 → 2.0.1", "MORVANE-2.0.1-mac.zip · 90 MB", "更新", true, primary, false, 0,
                          false}},
        PresentationCase{"offered reinstall",
                         in(Phase::offered, [](InstallerState& s) { s.offer = {OfferKind::reinstall, "2.0.1"}; }),
                         {"已安装 2.0.1", "当前已是最新版本。重新安装会覆盖现有副本，登录状态与设置都会保留。",
                          "重新安装", true, primary, false, 0, false}},
        PresentationCase{"downloading before any progress",
                         in(Phase::downloading, [](InstallerState& s) { s.offer = kUpdateFrom190; }),
                         {"正在下载 2.0.1…", "MORVANE-2.0.1-mac.zip", "更新", false, primary, true, 0, true}},
        PresentationCase{"downloading with progress",
                         in(Phase::downloading, [](InstallerState& s) { s.progress = {{47185920, 94371840}}; }),
                         {"正在下载 2.0.1… 45 / 90 MB", "MORVANE-2.0.1-mac.zip", "安装", false, primary, true, 50,
                          true}},
        PresentationCase{"downloading again after a failure keeps the retry title",
                         in(Phase::downloading, [](InstallerState& s) { s.failure = "下载失败：请求超时"; }),
                         {"正在下载 2.0.1…", "MORVANE-2.0.1-mac.zip", "重试", false, primary, true, 0, true}},
        PresentationCase{"verifying", in(Phase::verifying),
                         {"正在校验…", "MORVANE-2.0.1-mac.zip", "安装", false, primary, true, 100, true}},
        PresentationCase{"installing", in(Phase::installing),
                         {"正在安装…", "需要管理员权限才能写入「应用程序」文件夹。", "安装", false, primary, true, 100,
                          true}},
        PresentationCase{"finished",
                         in(Phase::finished, [](InstallerState& s) { s.installedVersion = "2.0.1"; }),
                         {"安装完成", "MORVANE 2.0.1 已安装到「应用程序」并已启动。", "完成", true, close, false, 100,
                          false}},
        PresentationCase{"finished without a version shows an empty one",
                         in(Phase::finished, [](InstallerState& s) { s.release.reset(); }),
                         {"安装完成", "MORVANE  已安装到「应用程序」并已启动。", "完成", true, close, false, 100, false}},
        PresentationCase{"cancelled keeps the title that started it",
                         in(Phase::cancelled, [](InstallerState& s) { s.offer = kUpdateFrom190; }),
                         {"已取消安装", "没有做任何更改。", "更新", true, primary, false, 100, false}},
        PresentationCase{"failed fetching",
                         in(Phase::failed,
                            [](InstallerState& s) {
                              s.release.reset();
                              s.failure = "版本信息格式不正确，请稍后重试。";
                              s.failedIn = Phase::fetching;
                            }),
                         {"安装未完成", "版本信息格式不正确，请稍后重试。", "重试", true, primary, false, 0, false}},
        PresentationCase{"failed downloading hides the bar where it stopped",
                         in(Phase::failed,
                            [](InstallerState& s) {
                              s.failure = "下载失败：请求超时";
                              s.failedIn = Phase::downloading;
                              s.progress = {{50, 100}};
                            }),
                         {"安装未完成", "下载失败：请求超时", "重试", true, primary, false, 50, false}},
        PresentationCase{"failed verifying keeps the full bar",
                         in(Phase::failed,
                            [](InstallerState& s) {
                              s.failure = "安装包里没有应用本体。";
                              s.failedIn = Phase::verifying;
                            }),
                         {"安装未完成", "安装包里没有应用本体。", "重试", true, primary, true, 100, false}},
        PresentationCase{"failed installing keeps the full bar",
                         in(Phase::failed,
                            [](InstallerState& s) {
                              s.failure = "安装失败：mv: cannot move (1)";
                              s.failedIn = Phase::installing;
                            }),
                         {"安装未完成", "安装失败：mv: cannot move (1)", "重试", true, primary, true, 100, false}}),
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
    EXPECT_TRUE(names.insert(phaseName(phase)).second) << "two phases share a name";
    const bool fullBar = traitsOf(phase).bar == Bar::full;
    EXPECT_EQ(shown.progressVisible && shown.progressValue == 100, fullBar);
    const Presentation failedHere = present(in(Phase::failed, [phase](InstallerState& s) {
      s.failure = "某个错误";
      s.failedIn = phase;
    }));
    EXPECT_EQ(failedHere.progressVisible && failedHere.progressValue == 100, fullBar);
  }
}

}  // namespace
}  // namespace morvane
