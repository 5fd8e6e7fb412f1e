#include "manifest/fetch_manifest.h"

#include "manifest/parse_release.h"

namespace morvane {

platform::Request manifestRequest(const std::string& metadataURL) {
  platform::Request request;
  request.url = metadataURL;
  request.timeoutInterval = 60;
  request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalAndRemoteCacheData;
  request.maximumBodyLength = maximumManifestLength;
  return request;
}

ManifestReply readManifestReply(const platform::DataReply& reply, const std::string& downloadBase) {
  if (!reply) {
    const platform::Error& error = reply.error().error;
    // A body cut off at the limit is no transfer failure: it cannot be a manifest.
    if (error.domain == platform::ErrorDomain::url &&
        error.code == static_cast<int>(platform::UrlErrorCode::dataLengthExceedsMaximum)) {
      return ManifestFailure(manifest_failure::Unreadable{});
    }
    return ManifestFailure(manifest_failure::TransferFailed{error});
  }
  // parseRelease reads nothing from a body that is not UTF-8.
  if (auto release = parseRelease(reply.value(), downloadBase)) return std::move(*release);
  return ManifestFailure(manifest_failure::Unreadable{});
}

}  // namespace morvane
