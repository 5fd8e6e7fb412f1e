// Staging (verify, unpack, identify) and the privileged install.

#include <sys/stat.h>

#include "install/install_script.h"
#include "installer/installer_controller.h"
#include "installer/messages.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace morvane {
namespace {

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isSymbolicLink(const std::filesystem::path& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The first top-level entry, in listing order, whose name ends in ".app". A
// symbolic link is no bundle of the archive: it would make the install copy
// whatever it points at, outside the stage directory.
std::optional<std::filesystem::path> findStagedApp(const std::filesystem::path& stageDirectory) {
  auto names = platform::contentsOfDirectory(stageDirectory);
  if (!names) return std::nullopt;
  for (const auto& name : names.value()) {
    const auto candidate = stageDirectory / name;
    if (endsWith(name, ".app") && !isSymbolicLink(candidate)) return candidate;
  }
  return std::nullopt;
}

// A refused administrator prompt is AppleScript's error -128, which osascript
// writes as the end of its error line, "(-128)", after a text in the user's
// language. When the script itself fails, osascript ends that line with the
// script's exit status instead, so "-128" or "cancel" anywhere else (the stage
// folder's UUID, a folder's name, the script's own output) is no refusal.
bool isRefusal(std::string_view trimmedOutput) {
  const auto lastBreak = trimmedOutput.find_last_of('\n');
  const std::string_view lastLine =
      lastBreak == std::string_view::npos ? trimmedOutput : trimmedOutput.substr(lastBreak + 1);
  return lastLine.ends_with("(-128)");
}

}  // namespace

void InstallerController::stage(const std::filesystem::path& archive) {
  view_.setProgressValue(100);
  view_.setStatusText(messages::verifying);
  setWorking(true);

  const auto digest = platform::sha512Base64(archive);
  if (!release_ || !release_->sha512Base64 || !digest || *digest != *release_->sha512Base64) {
    showFailure(messages::downloadIncomplete);
    return;
  }

  const auto stageDirectory =
      services_.temporaryDirectory / ("morvane-stage-" + platform::randomUUIDString());
  if (const auto made = platform::createPrivateDirectory(stageDirectory); !made) {
    showFailure(messages::stageDirectoryFailed(made.error()));
    return;
  }

  const RunResult unpack = services_.run("/usr/bin/ditto", {"-x", "-k", archive.string(), stageDirectory.string()});
  if (unpack.status != 0) {
    showFailure(messages::unpackFailed);
    return;
  }

  const auto stagedApp = findStagedApp(stageDirectory);
  if (!stagedApp) {
    showFailure(messages::noApplication);
    return;
  }

  const auto identifier = plistValue(stagedApp->string(), "CFBundleIdentifier", services_.run);
  if (!identifier || *identifier != services_.product.bundleId) {
    showFailure(messages::identityMismatch);
    return;
  }

  install(stageDirectory, *stagedApp);
}

void InstallerController::install(const std::filesystem::path& stageDirectory,
                                  const std::filesystem::path& stagedApp) {
  view_.setStatusText(messages::installing);
  view_.setDetailText(messages::needsAdmin);

  const auto script = stageDirectory / "install.sh";
  auto written = platform::writeAtomically(script, installScriptText(stagedApp.string(), services_.product.installTarget()));
  if (written) written = platform::setPosixPermissions(script, 0755);
  if (!written) {
    showFailure(messages::scriptFailed(written.error()));
    return;
  }

  // Blocks until the user has answered the administrator prompt and the script has ended.
  const RunResult result = services_.run("/usr/bin/osascript", {"-e", privilegedRunCommand(script.string())});
  if (result.status == 0) {
    finishSuccessfully(release_ ? release_->version : std::string());
    return;
  }
  const std::string output = platform::trimmed(result.output);
  if (isRefusal(output)) {
    enterCancelledState();
  } else {
    showFailure(messages::installFailed(output));
  }
}

void InstallerController::enterCancelledState() {
  view_.setStatusText(messages::cancelledStatus);
  view_.setDetailText(messages::cancelledDetail);
  view_.setProgressVisible(false);
  setWorking(false);
}

}  // namespace morvane
