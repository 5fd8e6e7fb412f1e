#include "platform/error.h"

#include <cerrno>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>

#include "support/case_name.h"

namespace morvane::platform {
namespace {

struct CurlCase {
  const char* name;
  CURLcode curlCode;
  UrlErrorCode expected;
  const char* description;
};

void PrintTo(const CurlCase& c, std::ostream* os) { *os << c.name; }

class CurlErrors : public ::testing::TestWithParam<CurlCase> {};

TEST_P(CurlErrors, MapToTransferErrorWithChineseText) {
  const CurlCase& c = GetParam();
  const Error error = errorFromCurl(c.curlCode);
  EXPECT_EQ(error.domain, ErrorDomain::url);
  EXPECT_EQ(error.code, static_cast<int>(c.expected));
  EXPECT_EQ(error.localizedDescription, c.description);
  EXPECT_EQ(error.isCancelled(), c.expected == UrlErrorCode::cancelled);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CurlErrors,
    ::testing::Values(
        CurlCase{"CURLE_COULDNT_RESOLVE_HOST", CURLE_COULDNT_RESOLVE_HOST,
                 UrlErrorCode::cannotFindHost, "找不到指定主机名的服务器"},
        CurlCase{"CURLE_COULDNT_CONNECT", CURLE_COULDNT_CONNECT,
                 UrlErrorCode::cannotConnectToHost, "无法连接服务器"},
        CurlCase{"CURLE_OPERATION_TIMEDOUT", CURLE_OPERATION_TIMEDOUT, UrlErrorCode::timedOut, "请求超时"},
        CurlCase{"CURLE_SSL_CONNECT_ERROR", CURLE_SSL_CONNECT_ERROR,
                 UrlErrorCode::secureConnectionFailed, "无法建立安全连接"},
        CurlCase{"CURLE_PEER_FAILED_VERIFICATION", CURLE_PEER_FAILED_VERIFICATION,
                 UrlErrorCode::serverCertificateUntrusted, "服务器证书不受信任"},
        CurlCase{"CURLE_RECV_ERROR", CURLE_RECV_ERROR, UrlErrorCode::networkConnectionLost, "网络连接已中断"},
        CurlCase{"CURLE_SEND_ERROR", CURLE_SEND_ERROR, UrlErrorCode::networkConnectionLost, "网络连接已中断"},
        CurlCase{"CURLE_GOT_NOTHING", CURLE_GOT_NOTHING, UrlErrorCode::networkConnectionLost, "网络连接已中断"},
        CurlCase{"CURLE_ABORTED_BY_CALLBACK", CURLE_ABORTED_BY_CALLBACK, UrlErrorCode::cancelled, "已取消"},
        CurlCase{"CURLE_TOO_MANY_REDIRECTS", CURLE_TOO_MANY_REDIRECTS,
                 UrlErrorCode::tooManyRedirects, "重定向次数过多"},
        CurlCase{"CURLE_PARTIAL_FILE", CURLE_PARTIAL_FILE, UrlErrorCode::incompleteBody, "服务器返回的数据不完整"},
        CurlCase{"CURLE_URL_MALFORMAT", CURLE_URL_MALFORMAT, UrlErrorCode::badURL, "网址无效"},
        CurlCase{"CURLE_UNSUPPORTED_PROTOCOL", CURLE_UNSUPPORTED_PROTOCOL,
                 UrlErrorCode::unsupportedURL, "不支持此网址"},
        CurlCase{"CURLE_WEIRD_SERVER_REPLY", CURLE_WEIRD_SERVER_REPLY,
                 UrlErrorCode::badServerResponse, "服务器响应无效"},
        CurlCase{"CURLE_WRITE_ERROR", CURLE_WRITE_ERROR, UrlErrorCode::cannotWriteToFile, "无法写入文件"}),
    test_support::CaseName{});

TEST(CurlErrors, UnknownCodeKeepsItsNumber) {
  const Error error = errorFromCurl(CURLE_RANGE_ERROR);
  EXPECT_EQ(error.code, static_cast<int>(UrlErrorCode::unknown));
  EXPECT_EQ(error.localizedDescription, "网络请求失败（错误码 33）");
}

TEST(UrlErrors, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  const int first = static_cast<int>(UrlErrorCode::unknown);
  const int last = static_cast<int>(UrlErrorCode::dataLengthExceedsMaximum);
  for (int code = first; code <= last; ++code) {
    const Error error = urlError(static_cast<UrlErrorCode>(code));
    EXPECT_EQ(error.code, code);
    EXPECT_FALSE(error.localizedDescription.empty());
    texts.insert(error.localizedDescription);
  }
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(last - first + 1));
  EXPECT_EQ(urlError(UrlErrorCode::insecureRedirect).localizedDescription,
            "已拒绝重定向到不安全的地址");
  EXPECT_EQ(urlError(UrlErrorCode::dataLengthExceedsMaximum).localizedDescription, "服务器返回的数据过大");
}

struct ErrnoCase {
  int value;
  const char* name;
  const char* description;
};

void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << c.name; }

class ErrnoErrors : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(ErrnoErrors, HaveChineseText) {
  const Error error = errorFromErrno(GetParam().value);
  EXPECT_EQ(error.domain, ErrorDomain::posix);
  EXPECT_EQ(error.code, GetParam().value);
  EXPECT_EQ(error.localizedDescription, GetParam().description);
  EXPECT_FALSE(error.isCancelled());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ErrnoErrors,
    ::testing::Values(ErrnoCase{ENOENT, "ENOENT", "文件不存在"},
                      ErrnoCase{EACCES, "EACCES", "没有权限"},
                      ErrnoCase{ENOSPC, "ENOSPC", "磁盘空间不足"},
                      ErrnoCase{EEXIST, "EEXIST", "文件已存在"},
                      ErrnoCase{ENOTDIR, "ENOTDIR", "路径中有一项不是文件夹"},
                      ErrnoCase{EROFS, "EROFS", "文件系统为只读"},
                      ErrnoCase{EFBIG, "EFBIG", "文件过大"}),
    test_support::CaseName{});

TEST(ErrnoErrors, UnknownValueKeepsItsNumber) {
  EXPECT_EQ(errorFromErrno(4242).localizedDescription, "系统错误（错误码 4242）");
}

TEST(SpawnError, NamesTheTool) {
  const Error error = spawnError("/usr/bin/ditto", ENOENT);
  EXPECT_EQ(error.domain, ErrorDomain::posix);
  EXPECT_EQ(error.code, ENOENT);
  EXPECT_EQ(error.localizedDescription, "无法启动“/usr/bin/ditto”：文件不存在");
  EXPECT_EQ(spawnError("/usr/bin/osascript", EACCES).localizedDescription,
            "无法启动“/usr/bin/osascript”：没有权限");
}

}  // namespace
}  // namespace morvane::platform
