// The manifest fetch and the version check.

#include "installer/installer_controller.h"
#include "installer/messages.h"
#include "manifest/parse_release.h"
#include "manifest/size_text.h"
#include "platform/text.h"

namespace morvane {
namespace {

// Far above any real manifest (one of 50 MB still reads whole), and what a
// broken or hostile server can make the installer hold in memory at most.
constexpr std::int64_t maximumManifestLength = 64 * 1024 * 1024;

bool isTooLongForAManifest(const std::optional<platform::Error>& error) {
  return error && error->domain == platform::ErrorDomain::url &&
         error->code == static_cast<int>(platform::UrlErrorCode::dataLengthExceedsMaximum);
}

}  // namespace

void InstallerController::fetchMetadata() {
  setWorking(true);
  view_.setStatusText(messages::fetching);
  view_.setButtonTitle(messages::install);

  platform::Request request;
  request.url = services_.product.metadataURL;
  request.timeoutInterval = 60;
  request.cachePolicy = platform::CachePolicy::reloadIgnoringLocalAndRemoteCacheData;
  request.maximumBodyLength = maximumManifestLength;

  // The completion runs on the session's thread and only hands its values on.
  auto task = services_.sharedSession->dataTaskWithRequest(
      request, [weak = weak_from_this(), queue = services_.mainQueue](
                   std::optional<platform::Error> error, std::optional<std::string> body) {
        queue->post([weak, error = std::move(error), body = std::move(body)] {
          if (auto self = weak.lock()) self->handleMetadataReply(error, body);
        });
      });
  task->resume();
}

void InstallerController::handleMetadataReply(const std::optional<platform::Error>& error,
                                              const std::optional<std::string>& body) {
  setWorking(false);
  // A body cut off at the limit is no transfer failure: it cannot be a manifest.
  if (isTooLongForAManifest(error)) {
    showFailure(messages::manifestInvalid);
    return;
  }
  if (error) {
    showFailure(messages::fetchFailed(*error));
    return;
  }
  std::optional<Release> parsed;
  if (body && platform::isValidUTF8(*body)) {
    parsed = parseRelease(*body, services_.product.downloadBase);
  }
  if (!parsed) {
    showFailure(messages::manifestInvalid);
    return;
  }
  release_ = std::move(parsed);
  const Release& release = *release_;

  const std::string versionKey = "CFBundleShortVersionString";
  auto installed = plistValue(services_.product.installPath, versionKey, services_.run);
  if (!installed) installed = plistValue(services_.product.legacyInstallPath, versionKey, services_.run);

  const std::string size = sizeText(release.sizeBytes);
  std::string buttonTitle;
  if (!installed) {
    view_.setStatusText(messages::latestVersionPrefix + release.version);
    view_.setDetailText(release.zipName + size);
    buttonTitle = messages::install;
  } else if (platform::canonicallyEqual(*installed, release.version)) {
    view_.setStatusText(messages::installedPrefix + release.version);
    view_.setDetailText(messages::reinstallNote);
    buttonTitle = messages::reinstall;
  } else {
    view_.setStatusText(messages::updateAvailable(*installed, release.version));
    view_.setDetailText(release.zipName + size);
    buttonTitle = messages::update;
  }
  view_.setButtonTitle(buttonTitle);
  view_.setButtonEnabled(true);
}

}  // namespace morvane
