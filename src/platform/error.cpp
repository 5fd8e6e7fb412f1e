/*
 * Turns libcurl result codes and errno values into Error values with Chinese descriptions.
 * Transfer errors take two steps: many curl codes are folded into one UrlErrorCode, whose text is
 * then looked up. File and process errors keep their errno as the code and only gain a text.
 * Numbers without a text of their own are written into the description, so they still reach the
 * user.
 */
#include "platform/error.h"

#include <cerrno>
#include <curl/curl.h>

namespace morvane::platform {

namespace {

const char* urlDescription(UrlErrorCode code) {
  switch (code) {
    case UrlErrorCode::unknown: return "发生未知错误";
    case UrlErrorCode::cancelled: return "已取消";
    case UrlErrorCode::badURL: return "网址无效";
    case UrlErrorCode::unsupportedURL: return "不支持此网址";
    case UrlErrorCode::cannotFindHost: return "找不到指定主机名的服务器";
    case UrlErrorCode::cannotConnectToHost: return "无法连接服务器";
    case UrlErrorCode::timedOut: return "请求超时";
    case UrlErrorCode::networkConnectionLost: return "网络连接已中断";
    case UrlErrorCode::secureConnectionFailed: return "无法建立安全连接";
    case UrlErrorCode::serverCertificateUntrusted: return "服务器证书不受信任";
    case UrlErrorCode::tooManyRedirects: return "重定向次数过多";
    case UrlErrorCode::insecureRedirect: return "已拒绝重定向到不安全的地址";
    case UrlErrorCode::badServerResponse: return "服务器响应无效";
    case UrlErrorCode::incompleteBody: return "服务器返回的数据不完整";
    case UrlErrorCode::cannotWriteToFile: return "无法写入文件";
    case UrlErrorCode::noSpaceLeft: return "磁盘空间不足";
    case UrlErrorCode::dataLengthExceedsMaximum: return "服务器返回的数据过大";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a text.
  return "发生未知错误";
}

// Many-to-one, so the exact curl code is lost here. insecureRedirect, noSpaceLeft and
// dataLengthExceedsMaximum are never returned; they arise only where code names them itself, as
// through urlError.
UrlErrorCode urlCodeFromCurl(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_URL_MALFORMAT:
      return UrlErrorCode::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return UrlErrorCode::unsupportedURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return UrlErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return UrlErrorCode::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return UrlErrorCode::timedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    // The server closed the connection without sending a byte, which is grouped with connections
    // that broke midway.
    case CURLE_GOT_NOTHING:
      return UrlErrorCode::networkConnectionLost;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
      return UrlErrorCode::secureConnectionFailed;
    // These mean the server's identity was not accepted, unlike the group above, where the TLS
    // setup or its local files failed.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return UrlErrorCode::serverCertificateUntrusted;
    case CURLE_TOO_MANY_REDIRECTS:
      return UrlErrorCode::tooManyRedirects;
    case CURLE_PARTIAL_FILE:
      return UrlErrorCode::incompleteBody;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return UrlErrorCode::badServerResponse;
    case CURLE_WRITE_ERROR:
      return UrlErrorCode::cannotWriteToFile;
    case CURLE_ABORTED_BY_CALLBACK:
      return UrlErrorCode::cancelled;
    default:
      return UrlErrorCode::unknown;
  }
}

// Null means no text is known; errorFromErrno depends on that to fall back to the number.
const char* errnoDescription(int value) {
  switch (value) {
    case 0: return "操作成功";
    case ENOENT: return "文件不存在";
    case EACCES: return "没有权限";
    case EPERM: return "不允许此操作";
    case ENOSPC: return "磁盘空间不足";
#if defined(EDQUOT)
    case EDQUOT: return "超出磁盘配额";
#endif
    case EEXIST: return "文件已存在";
    case ENOTDIR: return "路径中有一项不是文件夹";
    case EISDIR: return "目标是一个文件夹";
    case ENOTEMPTY: return "文件夹不是空的";
    case EROFS: return "文件系统为只读";
    case EXDEV: return "不能跨文件系统移动";
    case ENAMETOOLONG: return "文件名过长";
    case ELOOP: return "符号链接层数过多";
    case EMFILE:
    case ENFILE: return "打开的文件过多";
    case EFBIG: return "文件过大";
    case EIO: return "读写磁盘时出错";
    case EBUSY: return "资源正忙";
    case ETXTBSY: return "文件正在使用中";
    case ENOEXEC: return "不是可执行的程序";
    case E2BIG: return "参数列表过长";
    case ENOMEM: return "内存不足";
    // EWOULDBLOCK has the same value on Linux and macOS, so a case for it would be a duplicate
    // label.
    case EAGAIN: return "资源暂时不可用";
    case EINVAL: return "参数无效";
    case EBADF: return "文件描述符无效";
    case EINTR: return "操作被中断";
    case ECHILD: return "没有子进程";
    default: return nullptr;
  }
}

}  // namespace

Error urlError(UrlErrorCode code) {
  return Error{ErrorDomain::url, static_cast<int>(code), urlDescription(code)};
}

Error errorFromCurl(int curlCode) {
  Error error = urlError(urlCodeFromCurl(curlCode));
  // The code is already folded to unknown, so the text is the only place left for curl's number:
  // CURLE_FAILED_INIT (2) gives code 1 and a description containing 2.
  if (error.code == static_cast<int>(UrlErrorCode::unknown)) {
    // Keeps the library's number so that a report from a user can be traced.
    error.localizedDescription = "网络请求失败（错误码 " + std::to_string(curlCode) + "）";
  }
  return error;
}

Error errorFromErrno(int errnoValue) {
  const char* text = errnoDescription(errnoValue);
  std::string description =
      text ? text : "系统错误（错误码 " + std::to_string(errnoValue) + "）";
  // The code stays the raw errno even when a text was found, so callers can still compare it with
  // constants such as ENOENT.
  return Error{ErrorDomain::posix, errnoValue, std::move(description)};
}

Error spawnError(const std::string& executable, int errnoValue) {
  // Domain and code stay those of the errno; only the description is wrapped. ENOENT for "tool"
  // reads 无法启动“tool”：文件不存在.
  Error error = errorFromErrno(errnoValue);
  error.localizedDescription =
      "无法启动“" + executable + "”：" + error.localizedDescription;
  return error;
}

}  // namespace morvane::platform
