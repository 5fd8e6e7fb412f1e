#pragma once
// Every text the installer shows, in one place.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "installer/progress_text.h"
#include "installer/size_text.h"
#include "platform/error.h"

namespace morvane {
struct ScriptTexts;  // privileged/install_script.h
}  // namespace morvane

namespace morvane::messages {

// The window and the menu.
inline std::string windowTitle(const std::string& appName) { return "安装 " + appName; }
inline std::string iconName(const std::string& appName) { return appName + " 图标"; }
inline constexpr const char* spinnerName = "正在处理";
inline constexpr const char* cancel = "取消";
inline constexpr const char* quitInstaller = "退出安装器";
// The application menu's items that Qt's macOS plugin makes itself
// (menu_translator.cpp maps Qt's source texts to these); "%1" is the
// application's name, which Qt fills in. The quit item is quitInstaller.
inline constexpr const char* menuAbout = "关于“%1”";
inline constexpr const char* menuPreferences = "设置…";
inline constexpr const char* menuServices = "服务";
inline constexpr const char* menuHide = "隐藏“%1”";
inline constexpr const char* menuHideOthers = "隐藏其他";
inline constexpr const char* menuShowAll = "全部显示";

inline constexpr const char* preparing = "准备中…";
inline constexpr const char* initialDetail = "安装完成后会自动打开。旧版本会被移到废纸篓。";
inline constexpr const char* install = "安装";
inline constexpr const char* update = "更新";
inline constexpr const char* reinstall = "重新安装";
inline constexpr const char* retry = "重试";
inline constexpr const char* done = "完成";

inline constexpr const char* fetching = "正在获取最新版本…";
inline constexpr const char* latestVersionPrefix = "最新版本 ";
inline constexpr const char* installedPrefix = "已安装 ";
inline constexpr const char* reinstallNote =
    "当前已是最新版本。重新安装会覆盖现有副本，登录状态与设置都会保留。";
inline constexpr const char* verifying = "正在校验…";
inline constexpr const char* installing = "正在安装…";
inline constexpr const char* needsAdmin = "需要管理员权限才能写入「应用程序」文件夹。";
inline constexpr const char* cancelledStatus = "已取消安装";
inline constexpr const char* cancelledDetail = "没有做任何更改。";
inline constexpr const char* finishedStatus = "安装完成";
inline constexpr const char* notFinished = "安装未完成";
inline constexpr const char* alertButton = "好";

inline std::string updateAvailable(const std::string& installed, const std::string& latest) {
  return "可以更新：" + installed + " → " + latest;
}
// After the archive's name in the offer: " · N MB", N rounded half up; nothing
// when the manifest gives no size.
inline std::string sizeSuffix(std::optional<std::int64_t> sizeBytes) {
  if (!sizeBytes) return {};
  return " · " + std::to_string(roundedMebibytes(*sizeBytes)) + " MB";
}
inline std::string downloading(const std::string& version) { return "正在下载 " + version + "…"; }
// "正在下载 <version>… <written> / <expected> MB", both in whole mebibytes.
inline std::string downloadProgress(const std::string& version, std::int64_t written, std::int64_t expected) {
  return downloading(version) + " " + std::to_string(wholeMebibytes(written)) + " / " +
         std::to_string(wholeMebibytes(expected)) + " MB";
}
inline std::string finishedDetail(const std::string& appName, const std::string& version) {
  return appName + " " + version + " 已安装到「应用程序」并已启动。";
}
// Under the release's version (latestVersionPrefix) when this Mac's system is
// older than the manifest says the release needs: the macOS major it needs,
// and this Mac's version.
inline std::string systemTooOld(const std::string& neededMacOS, const std::string& thisMacOS) {
  return "需要 macOS " + neededMacOS + " 或更高版本，这台 Mac 是 macOS " + thisMacOS + "。";
}
// After finishedDetail when old copies could not go to the Trash: the folder
// that keeps them.
inline std::string oldCopiesStayIn(const std::string& folder) { return "旧版本没能移到废纸篓，仍保存在：" + folder; }

// What the install script and the privileged command write to their error
// output as they stop, which the failure shows after "安装失败：". The script
// also writes noApplication and identityMismatch (below). A text ending in
// "：" or "（… " is followed by a value the script knows only when it runs.
inline constexpr const char* workFolderReplaced = "安装用的临时文件夹被人替换了，已中止。";
inline constexpr const char* archiveChanged = "安装包在下载之后被改动过，已中止。";
inline constexpr const char* signatureInvalid = "安装包没有有效的签名，或签名之后被改动过，已中止。";
inline constexpr const char* otherSigner = "安装包不是由预期的开发者签名的，已中止。";
// Around codesign's exit status.
inline constexpr const char* signatureUncheckedBefore = "无法检查安装包的签名（codesign 状态 ";
inline constexpr const char* signatureUncheckedAfter = "），已中止。";
// Then the Trash's path.
inline constexpr const char* trashNotUsers = "废纸篓不是当前用户自己的文件夹：";
// Then the install path.
inline constexpr const char* installPathTaken = "安装位置又被占用了：";
// Then the folder that keeps the old copies.
inline constexpr const char* oldCopiesKept = "旧版本没能放回原处或移到废纸篓，仍保存在：";
inline constexpr const char* scriptChanged = "安装脚本在写好之后被改动过，已中止。";
// The texts above, for installScriptText and privilegedRunCommand.
ScriptTexts scriptTexts();

// Failure messages.
inline std::string fetchFailed(const platform::Error& error) {
  return "无法获取版本信息：" + error.localizedDescription;
}
inline constexpr const char* manifestInvalid = "版本信息格式不正确，请稍后重试。";
inline std::string downloadFailed(const platform::Error& error) {
  return "下载失败：" + error.localizedDescription;
}
inline constexpr const char* downloadIncomplete = "下载的文件不完整，请重试。";
inline std::string stageDirectoryFailed(const platform::Error& error) {
  return "无法创建临时目录：" + error.localizedDescription;
}
inline constexpr const char* unsafeMemberPath = "安装包内含有不安全的路径，已中止。";
inline constexpr const char* unpackFailed = "解压失败，安装包可能未下载完整。请重试。";
inline constexpr const char* noApplication = "安装包里没有应用本体。";
inline constexpr const char* identityMismatch = "安装包的标识不匹配，已中止。";
// The app's LSMinimumSystemVersion, and this Mac's version.
inline std::string appNeedsNewerMacOS(const std::string& required, const std::string& running) {
  return "这个版本需要 macOS " + required + " 或更高版本，这台 Mac 是 macOS " + running + "，已中止。";
}
// The architectures the app's executable holds.
inline std::string noCodeForThisProcessor(const std::vector<std::string>& held) {
  std::string list;
  for (const std::string& name : held) list += (list.empty() ? "" : "、") + name;
  return "这个版本不能在这台 Mac 的处理器上运行（它只含 " + list + "），已中止。";
}
inline std::string scriptFailed(const platform::Error& error) {
  return "无法准备安装脚本：" + error.localizedDescription;
}
inline std::string installFailed(const std::string& trimmedOutput) { return "安装失败：" + trimmedOutput; }

// What the user is told of a step's failure. `Failure` is the failure type
// of a step (ManifestFailure, DownloadFailure, StageFailure, CheckFailure,
// PrivilegedFailure), each made in messages.cpp, where every kind of each
// has its text in one function: a kind without one stops the build there.
template <typename Failure>
std::string failureText(const Failure& failure);

}  // namespace morvane::messages
