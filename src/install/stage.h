#pragma once
// Staging: checks the downloaded archive against the manifest's digest,
// unpacks it into a new private folder and finds the app in it with the
// expected bundle identifier. The privileged run: writes the install script
// beside the staged app and runs it as administrator. Both block the calling
// thread while their tools run.

#include <filesystem>
#include <optional>
#include <string>

#include "install/install_script.h"
#include "platform/error.h"
#include "platform/result.h"
#include "tools/run.h"

namespace morvane {

struct StagedApp {
  std::filesystem::path directory;  // "morvane-stage-" + a UUID, the owner's alone
  std::filesystem::path app;        // the bundle inside it
};

enum class StageFailureKind {
  digestMismatch,     // no digest in the manifest, or another one
  directoryNotMade,   // `error` says why
  unpackFailed,
  noApplication,      // no top-level ".app" that is not a symbolic link
  identityMismatch,   // no bundle identifier, or another one
};

struct StageFailure {
  StageFailureKind kind;
  std::optional<platform::Error> error;  // for directoryNotMade
};

// `archiveSha512Base64` is the archive's digest as it was downloaded; with
// no expected digest, or another one, the archive is not unpacked.
platform::Result<StagedApp, StageFailure> stageArchive(const std::filesystem::path& archive,
                                                      const std::string& archiveSha512Base64,
                                                      const std::optional<std::string>& expectedSha512Base64,
                                                      const std::filesystem::path& temporaryDirectory,
                                                      const std::string& bundleId, const ToolRunner& run);

// The install script as written into the stage folder, with the digest of the
// text that was written (the file itself can change afterwards).
struct InstallScript {
  std::filesystem::path path;
  std::string sha512Base64;
};

// Writes `text` as "install.sh" into the stage folder with mode 0755; the
// script, or why it could not be written.
platform::Result<InstallScript> writeInstallScript(const StagedApp& staged, const std::string& text);

enum class PrivilegedRunOutcome { finished, cancelled, failed };

struct PrivilegedRun {
  PrivilegedRunOutcome outcome;
  std::string output;  // the tool's output, trimmed; what a failure shows
};

// Runs `script` as administrator through osascript: root runs its own copy of
// the file, and only when that copy is the text that was written. Blocks until
// the user has answered the administrator prompt and the script has ended. A
// refused prompt is cancelled; any other failure is failed.
PrivilegedRun runPrivileged(const InstallScript& script, const ToolRunner& run);

}  // namespace morvane
