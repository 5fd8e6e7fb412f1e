#pragma once
// The manifest request and what its reply means. The caller sends the request
// on its session and hands the reply here.

#include <optional>
#include <string>
#include <variant>

#include "manifest/release.h"
#include "platform/error.h"
#include "platform/result.h"
#include "platform/url_session.h"

namespace morvane {

// Far above any real manifest (one of 50 MB still reads whole), and what a
// broken or hostile server can make the installer hold in memory at most.
inline constexpr std::int64_t maximumManifestLength = 64 * 1024 * 1024;

// Always from the origin, never from a cache, bounded in length.
platform::Request manifestRequest(const std::string& metadataURL);

// Why a reply gave no release.
namespace manifest_failure {
struct TransferFailed {  // the request did not complete
  platform::Error error;
};
// Not UTF-8, no release in it, or longer than a manifest can be.
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
}  // namespace manifest_failure

using ManifestFailure = std::variant<manifest_failure::TransferFailed, manifest_failure::Unreadable>;
using ManifestReply = platform::Result<Release, ManifestFailure>;

// Archive URLs are formed under `downloadBase`.
ManifestReply readManifestReply(const platform::DataReply& reply, const std::string& downloadBase);

}  // namespace morvane
