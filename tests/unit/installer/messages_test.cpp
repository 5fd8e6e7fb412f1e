// Every text the user can see, character for character: messages.h's
// constants, its formats with sample arguments, the texts handed to the
// install script, the error descriptions of platform/error.cpp and the app
// bundle's texts of src/app/CMakeLists.txt. Every other test names a text
// rather than copying it, so a wording changes here and in the product alone.
//
// The sources are read too: every text messages.h declares has a row here, and
// no Chinese literal stands anywhere under src/ but in those three files and,
// there, only as (part of) a text pinned here.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bundle_texts.h"
#include "checks/app_checks.h"
#include "download/archive_download.h"
#include "installer/messages.h"
#include "manifest/fetch_manifest.h"
#include "platform/error.h"
#include "privileged/run_privileged.h"
#include "staging/stage_archive.h"
#include "support/test_product.h"
#include "unit/checks/check_failure_texts.h"
#include "unit/installer/pinned_texts.h"

namespace morvane {
namespace {

using platform::UrlErrorCode;

using test_support::Pin;

// The string literals of a C++ source, comments left out (below).
std::vector<std::string> cppLiterals(const std::string& text);

#define TEXT(name, expected) Pin{#name, messages::name, expected, {}, __FILE__, __LINE__}
#define FORMAT(name, arguments, expected) \
  Pin{#name, messages::name arguments, expected, cppLiterals(#arguments), __FILE__, __LINE__}
// A field handed to the install script is the text of messages.h by that name.
#define SCRIPT(field) Pin{"scriptTexts", messages::scriptTexts().field, messages::field}
#define URL_ERROR(code, expected) \
  Pin{"", platform::urlError(UrlErrorCode::code).localizedDescription, expected, {}, __FILE__, __LINE__}
#define ERRNO(value, expected) \
  Pin{"", platform::errorFromErrno(value).localizedDescription, expected, {}, __FILE__, __LINE__}

platform::Error describedAs(const std::string& description) { return {platform::ErrorDomain::posix, 5, description}; }

// Every kind of every step's failure, once each, with the text it shows (by
// its name: the wording is pinned once, by the text's own row). A kind added
// to a failure without its row here stops the build (the static_asserts),
// and one without its text in messages.cpp stops it there. The checks' kinds
// are beside the checks' tests (unit/checks/check_failure_texts.h).
template <typename Failure>
struct Kind {
  Failure failure;
  std::string expected;
};

const platform::Error kTimedOut = platform::urlError(UrlErrorCode::timedOut);

const std::array<Kind<ManifestFailure>, 2> kManifestKinds{{
    {manifest_failure::TransferFailed{kTimedOut}, messages::fetchFailed(kTimedOut)},
    {manifest_failure::Unreadable{}, messages::manifestInvalid},
}};
static_assert(kManifestKinds.size() == std::variant_size_v<ManifestFailure>, "a kind of ManifestFailure has no row");

const std::array<Kind<DownloadFailure>, 3> kDownloadKinds{{
    {DownloadFailure{DownloadFailureKind::transfer, kTimedOut}, messages::downloadFailed(kTimedOut)},
    {DownloadFailure{DownloadFailureKind::fileNotKept, kTimedOut}, messages::downloadIncomplete},
    {DownloadFailure{DownloadFailureKind::largerThanAnnounced, kTimedOut}, messages::downloadIncomplete},
}};

// What a failure found stays out of its text.
const std::array<Kind<StageFailure>, 5> kStageKinds{{
    {stage_failure::DigestMismatch{"OTHER==", "DIGEST=="}, messages::downloadIncomplete},
    {stage_failure::UnsafeMemberPath{}, messages::unsafeMemberPath},
    {stage_failure::DirectoryNotMade{platform::errorFromErrno(EACCES)},
     messages::stageDirectoryFailed(platform::errorFromErrno(EACCES))},
    {stage_failure::UnpackFailed{"/usr/bin/ditto", {1, "ditto: damaged archive"}}, messages::unpackFailed},
    {stage_failure::NoApplication{}, messages::noApplication},
}};
static_assert(kStageKinds.size() == std::variant_size_v<StageFailure>, "a kind of StageFailure has no row");

const std::array<Kind<PrivilegedFailure>, 3> kPrivilegedKinds{{
    {privileged_failure::NotPrepared{platform::errorFromErrno(ENOSPC)},
     messages::scriptFailed(platform::errorFromErrno(ENOSPC))},
    {privileged_failure::Refused{}, messages::cancelledStatus},
    {privileged_failure::Failed{"mv: rename failed"}, messages::installFailed("mv: rename failed")},
}};
static_assert(kPrivilegedKinds.size() == std::variant_size_v<PrivilegedFailure>,
              "a kind of PrivilegedFailure has no row");

// The rows above as pins of failureText, after checking that each names a
// kind of its own.
template <typename Failure, std::size_t N>
void appendKinds(std::vector<Pin>& rows, const std::array<Kind<Failure>, N>& kinds) {
  std::set<std::size_t> seen;
  for (const Kind<Failure>& kind : kinds) {
    if constexpr (requires { kind.failure.index(); }) {
      EXPECT_TRUE(seen.insert(kind.failure.index()).second) << "two rows of the same kind, none of another";
    }
    rows.push_back(Pin{"failureText", messages::failureText(kind.failure), kind.expected});
  }
}

// The checks' rows: the text's own pin, and the kind's.
void appendCheckKinds(std::vector<Pin>& rows) {
  std::set<std::size_t> seen;
  for (const test_support::CheckKind& kind : test_support::kCheckKinds) {
    EXPECT_TRUE(seen.insert(kind.failure.index()).second) << "two rows of the same kind, none of another";
    rows.push_back(Pin{kind.name, kind.text, kind.expected, kind.values, kind.file, kind.line});
    rows.push_back(Pin{"failureText", messages::failureText(kind.failure), kind.text});
  }
}

std::vector<Pin> withFailureKinds(std::vector<Pin> rows) {
  appendKinds(rows, kManifestKinds);
  appendKinds(rows, kDownloadKinds);
  appendKinds(rows, kStageKinds);
  appendCheckKinds(rows);
  appendKinds(rows, kPrivilegedKinds);
  return rows;
}

}  // namespace

const std::vector<Pin>& test_support::pinnedTexts() {
  static const std::vector<Pin> table = withFailureKinds({
      // The window and the menu.
      FORMAT(windowTitle, ("MORVANE"), "安装 MORVANE"),
      FORMAT(iconName, ("MORVANE"), "MORVANE 图标"),
      TEXT(spinnerName, "正在处理"),
      TEXT(cancel, "取消"),
      TEXT(quitInstaller, "退出安装器"),
      TEXT(menuAbout, "关于“%1”"),
      TEXT(menuPreferences, "设置…"),
      TEXT(menuServices, "服务"),
      TEXT(menuHide, "隐藏“%1”"),
      TEXT(menuHideOthers, "隐藏其他"),
      TEXT(menuShowAll, "全部显示"),
      TEXT(preparing, "准备中…"),
      TEXT(initialDetail, "安装完成后会自动打开。旧版本会被移到废纸篓。"),
      TEXT(install, "安装"),
      TEXT(update, "更新"),
      TEXT(reinstall, "重新安装"),
      TEXT(retry, "重试"),
      TEXT(done, "完成"),
      TEXT(fetching, "正在获取最新版本…"),
      TEXT(latestVersionPrefix, "最新版本 "),
      TEXT(installedPrefix, "已安装 "),
      TEXT(reinstallNote, "当前已是最新版本。重新安装会覆盖现有副本，登录状态与设置都会保留。"),
      TEXT(verifying, "正在校验…"),
      TEXT(installing, "正在安装…"),
      TEXT(needsAdmin, "需要管理员权限才能写入「应用程序」文件夹。"),
      TEXT(cancelledStatus, "已取消安装"),
      TEXT(cancelledDetail, "没有做任何更改。"),
      TEXT(finishedStatus, "安装完成"),
      TEXT(notFinished, "安装未完成"),
      TEXT(alertButton, "好"),
      FORMAT(updateAvailable, ("1.4.2", "2.0.0"), "可以更新：1.4.2 → 2.0.0"),
      FORMAT(sizeSuffix, (157286400), " · 150 MB"),
      FORMAT(sizeSuffix, (524288), " · 1 MB"),
      FORMAT(sizeSuffix, (std::nullopt), ""),
      FORMAT(downloading, ("2.0.0"), "正在下载 2.0.0…"),
      FORMAT(downloadProgress, ("2.0.0", 62914560, 157286400), "正在下载 2.0.0… 60 / 150 MB"),
      FORMAT(finishedDetail, ("MORVANE", "2.0.0"), "MORVANE 2.0.0 已安装到「应用程序」并已启动。"),
      FORMAT(systemTooOld, ("14", "13.6"), "需要 macOS 14 或更高版本，这台 Mac 是 macOS 13.6。"),
      FORMAT(oldCopiesStayIn, ("/Applications/.MORVANE.X/held"), "旧版本没能移到废纸篓，仍保存在：/Applications/.MORVANE.X/held"),
      // The install script and the privileged command.
      TEXT(workFolderReplaced, "安装用的临时文件夹被人替换了，已中止。"),
      TEXT(archiveChanged, "安装包在下载之后被改动过，已中止。"),
      TEXT(signatureInvalid, "安装包没有有效的签名，或签名之后被改动过，已中止。"),
      TEXT(otherSigner, "安装包不是由预期的开发者签名的，已中止。"),
      TEXT(signatureUncheckedBefore, "无法检查安装包的签名（codesign 状态 "),
      TEXT(signatureUncheckedAfter, "），已中止。"),
      TEXT(trashNotUsers, "废纸篓不是当前用户自己的文件夹："),
      TEXT(installPathTaken, "安装位置又被占用了："),
      TEXT(oldCopiesKept, "旧版本没能放回原处或移到废纸篓，仍保存在："),
      TEXT(scriptChanged, "安装脚本在写好之后被改动过，已中止。"),
      SCRIPT(workFolderReplaced),
      SCRIPT(archiveChanged),
      SCRIPT(noApplication),
      SCRIPT(identityMismatch),
      SCRIPT(signatureInvalid),
      SCRIPT(otherSigner),
      SCRIPT(signatureUncheckedBefore),
      SCRIPT(signatureUncheckedAfter),
      SCRIPT(trashNotUsers),
      SCRIPT(installPathTaken),
      SCRIPT(oldCopiesKept),
      SCRIPT(scriptChanged),
      // Failures.
      FORMAT(fetchFailed, (describedAs("请求超时")), "无法获取版本信息：请求超时"),
      TEXT(manifestInvalid, "版本信息格式不正确，请稍后重试。"),
      FORMAT(downloadFailed, (describedAs("网络连接已中断")), "下载失败：网络连接已中断"),
      TEXT(downloadIncomplete, "下载的文件不完整，请重试。"),
      FORMAT(stageDirectoryFailed, (describedAs("没有权限")), "无法创建临时目录：没有权限"),
      TEXT(unsafeMemberPath, "安装包内含有不安全的路径，已中止。"),
      TEXT(unpackFailed, "解压失败，安装包可能未下载完整。请重试。"),
      TEXT(noApplication, "安装包里没有应用本体。"),
      // The check's own row (check_failure_texts.h) names one architecture.
      FORMAT(noCodeForThisProcessor, (std::vector<std::string>{"i386", "ppc"}),
             "这个版本不能在这台 Mac 的处理器上运行（它只含 i386、ppc），已中止。"),
      FORMAT(scriptFailed, (describedAs("磁盘空间不足")), "无法准备安装脚本：磁盘空间不足"),
      FORMAT(installFailed, ("mv: rename failed"), "安装失败：mv: rename failed"),
      // The error descriptions (platform/error.cpp).
      URL_ERROR(unknown, "发生未知错误"),
      URL_ERROR(cancelled, "已取消"),
      URL_ERROR(badURL, "网址无效"),
      URL_ERROR(unsupportedURL, "不支持此网址"),
      URL_ERROR(cannotFindHost, "找不到指定主机名的服务器"),
      URL_ERROR(cannotConnectToHost, "无法连接服务器"),
      URL_ERROR(timedOut, "请求超时"),
      URL_ERROR(networkConnectionLost, "网络连接已中断"),
      URL_ERROR(secureConnectionFailed, "无法建立安全连接"),
      URL_ERROR(serverCertificateUntrusted, "服务器证书不受信任"),
      URL_ERROR(tooManyRedirects, "重定向次数过多"),
      URL_ERROR(insecureRedirect, "已拒绝重定向到不安全的地址"),
      URL_ERROR(badServerResponse, "服务器响应无效"),
      URL_ERROR(incompleteBody, "服务器返回的数据不完整"),
      URL_ERROR(cannotWriteToFile, "无法写入文件"),
      URL_ERROR(noSpaceLeft, "磁盘空间不足"),
      URL_ERROR(dataLengthExceedsMaximum, "服务器返回的数据过大"),
      // A code that urlDescription does not know reads as unknown.
      Pin{"", platform::urlError(static_cast<UrlErrorCode>(999)).localizedDescription, "发生未知错误"},
      // A libcurl failure without a code of its own keeps libcurl's number (33: CURLE_RANGE_ERROR).
      Pin{"", platform::errorFromCurl(33).localizedDescription, "网络请求失败（错误码 33）"},
      ERRNO(0, "操作成功"),
      ERRNO(ENOENT, "文件不存在"),
      ERRNO(EACCES, "没有权限"),
      ERRNO(EPERM, "不允许此操作"),
      ERRNO(ENOSPC, "磁盘空间不足"),
#if defined(EDQUOT)
      ERRNO(EDQUOT, "超出磁盘配额"),
#endif
      ERRNO(EEXIST, "文件已存在"),
      ERRNO(ENOTDIR, "路径中有一项不是文件夹"),
      ERRNO(EISDIR, "目标是一个文件夹"),
      ERRNO(ENOTEMPTY, "文件夹不是空的"),
      ERRNO(EROFS, "文件系统为只读"),
      ERRNO(EXDEV, "不能跨文件系统移动"),
      ERRNO(ENAMETOOLONG, "文件名过长"),
      ERRNO(ELOOP, "符号链接层数过多"),
      ERRNO(EMFILE, "打开的文件过多"),
      ERRNO(ENFILE, "打开的文件过多"),
      ERRNO(EFBIG, "文件过大"),
      ERRNO(EIO, "读写磁盘时出错"),
      ERRNO(EBUSY, "资源正忙"),
      ERRNO(ETXTBSY, "文件正在使用中"),
      ERRNO(ENOEXEC, "不是可执行的程序"),
      ERRNO(E2BIG, "参数列表过长"),
      ERRNO(ENOMEM, "内存不足"),
      ERRNO(EAGAIN, "资源暂时不可用"),
      ERRNO(EINVAL, "参数无效"),
      ERRNO(EBADF, "文件描述符无效"),
      ERRNO(EINTR, "操作被中断"),
      ERRNO(ECHILD, "没有子进程"),
      ERRNO(4242, "系统错误（错误码 4242）"),
      Pin{"", platform::spawnError("/usr/bin/ditto", ENOENT).localizedDescription, "无法启动“/usr/bin/ditto”：文件不存在"},
      // The app bundle's texts (src/app/CMakeLists.txt); its name is the window's title.
      Pin{"", kInstallerDisplayName, "安装 MORVANE"},
      Pin{"", kInstallerDisplayName, messages::windowTitle(testProduct().appName)},
      Pin{"", kAppleEventsReason, "安装器需要先退出正在运行的 MORVANE，才能替换它。"},
  });
  return table;
}

namespace {

const std::vector<Pin>& pins() { return test_support::pinnedTexts(); }

// The texts as they read, not as escaped bytes.
TEST(MessagesTest, EveryTextReadsAsPinned) {
  for (const Pin& pin : pins()) {
    if (pin.actual == pin.expected) continue;
    // At the row's own line, which is the one to change with the text.
    ADD_FAILURE_AT(pin.file ? pin.file : __FILE__, pin.file ? pin.line : __LINE__) << "the text of " << (pin.declared.empty() ? "a second table" : pin.declared)
                  << "\n  reads     [" << pin.actual << "]\n  is pinned [" << pin.expected << "]";
  }
}

// The sources under src/, read at run time.
const std::filesystem::path kSources = MORVANE_SOURCE_DIR;

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names messages.h declares at its top level: its constants and its
// functions (a line of its own that begins with a type and goes on with the
// name and "=" or "(").
std::set<std::string> declaredInMessages() {
  static const std::regex declaration(
      R"(^(?:inline\s+)?(?:constexpr\s+)?(?:const\s+)?[A-Za-z_][\w:]*\s*[*&]?\s*([A-Za-z_]\w*)\s*[=(])");
  std::set<std::string> names;
  std::istringstream lines(fileText(kSources / "installer/messages.h"));
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, declaration)) names.insert(match[1]);
  }
  return names;
}

TEST(MessagesTest, EveryTextOfMessagesHasARow) {
  const std::set<std::string> declared = declaredInMessages();
  std::set<std::string> pinned;
  for (const Pin& pin : pins()) {
    if (!pin.declared.empty()) pinned.insert(pin.declared);
  }
  for (const std::string& name : declared) {
    EXPECT_TRUE(pinned.contains(name)) << "messages::" << name << " has no row in the table above";
  }
  // And every row's name is one messages.h declares: the reading above finds them.
  for (const std::string& name : pinned) {
    EXPECT_TRUE(declared.contains(name)) << "messages.h declares no " << name << " (or it is not read as declared)";
  }
}

bool isAscii(const std::string& text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The string literals of a C++ source, comments left out.
std::vector<std::string> cppLiterals(const std::string& text) {
  std::vector<std::string> literals;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "//") == 0) {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text.compare(i, 2, "/*") == 0) {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      i += 2;
    } else if (text.compare(i, 2, "R\"") == 0) {
      const std::size_t open = text.find('(', i + 2);
      const std::string end = ")" + text.substr(i + 2, open - i - 2) + "\"";
      const std::size_t close = text.find(end, open);
      literals.push_back(text.substr(open + 1, close - open - 1));
      i = close + end.size();
    } else if (text[i] == '"' || text[i] == '\'') {
      const char quote = text[i];
      std::string literal;
      for (++i; i < text.size() && text[i] != quote; ++i) {
        if (text[i] == '\\') ++i;
        literal += text[i];
      }
      ++i;
      if (quote == '"') literals.push_back(literal);
    } else {
      ++i;
    }
  }
  return literals;
}

// The quoted arguments of a CMake file, comments left out.
std::vector<std::string> cmakeLiterals(const std::string& text) {
  std::vector<std::string> literals;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '#') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (text[i] == '"') {
      std::string literal;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
        literal += text[i];
      }
      ++i;
      literals.push_back(literal);
    } else {
      ++i;
    }
  }
  return literals;
}

TEST(MessagesTest, ReadsLiteralsWithoutComments) {
  EXPECT_EQ(cppLiterals("// \"a\"\nf(\"b\\\"c\", 'x', '\"'); /* \"d\" */ R\"x(e\"f)x\" \"g\""),
            (std::vector<std::string>{"b\"c", "e\"f", "g"}));
  EXPECT_EQ(cmakeLiterals("# \"a\"\nset(X \"b\") # \"c\"\nset(Y \"d\\\"e\")"),
            (std::vector<std::string>{"b", "d\"e"}));
}

TEST(MessagesTest, NoChineseLiteralOutsideThePinnedTables) {
  const std::set<std::filesystem::path> tables = {"installer/messages.h", "platform/error.cpp",
                                                  "app/CMakeLists.txt"};
  std::size_t readInTables = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kSources)) {
    if (!entry.is_regular_file()) continue;
    const std::filesystem::path relative = entry.path().lexically_relative(kSources);
    const std::string text = fileText(entry.path());
    const std::string extension = relative.extension().string();
    std::vector<std::string> literals;
    if (relative.filename() == "CMakeLists.txt") {
      literals = cmakeLiterals(text);
    } else if (extension == ".h" || extension == ".cpp" || relative.string().ends_with(".h.in")) {
      literals = cppLiterals(text);
    } else {
      EXPECT_TRUE(isAscii(text)) << relative << " holds a text that is not ASCII";
      continue;
    }
    for (const std::string& literal : literals) {
      if (isAscii(literal)) continue;
      if (!tables.contains(relative)) {
        ADD_FAILURE() << relative << " holds the text \"" << literal << "\": it belongs in messages.h";
        continue;
      }
      ++readInTables;
      bool pinned = false;
      for (const Pin& pin : pins()) pinned = pinned || pin.expected.find(literal) != std::string::npos;
      EXPECT_TRUE(pinned) << relative << ": \"" << literal << "\" is in no row of the table above";
    }
  }
  // The reading found the tables' texts at all.
  EXPECT_GE(readInTables, pins().size() / 2);
}

}  // namespace
}  // namespace morvane
