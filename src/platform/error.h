#pragma once
// Errors travel as values: a domain, a code within it and a short Simplified
// Chinese description that failure messages end with.

#include <string>

namespace morvane::platform {

enum class ErrorDomain {
  url,    // transfer errors: code is one of UrlErrorCode
  posix,  // file and process errors: code is an errno value
};

// Transfer failures, independent of the library that reports them.
enum class UrlErrorCode {
  unknown = 1,
  cancelled,
  badURL,
  unsupportedURL,
  cannotFindHost,
  cannotConnectToHost,
  timedOut,
  networkConnectionLost,
  secureConnectionFailed,
  serverCertificateUntrusted,
  tooManyRedirects,
  insecureRedirect,       // a redirect to plain http
  badServerResponse,
  incompleteBody,         // fewer bytes than the announced length
  cannotWriteToFile,
  noSpaceLeft,
  dataLengthExceedsMaximum,  // a body longer than the request allows
};

struct Error {
  ErrorDomain domain = ErrorDomain::url;
  int code = 0;
  std::string localizedDescription;

  bool operator==(const Error&) const = default;
  bool isCancelled() const {
    return domain == ErrorDomain::url && code == static_cast<int>(UrlErrorCode::cancelled);
  }
};

Error urlError(UrlErrorCode code);
// From a libcurl result code (CURLcode passed as int so that callers need no curl header).
Error errorFromCurl(int curlCode);
Error errorFromErrno(int errnoValue);
// A tool that could not be started; the description names the tool.
Error spawnError(const std::string& executable, int errnoValue);

}  // namespace morvane::platform
