#pragma once
// Staging: checks the downloaded archive against the manifest's digest,
// unpacks it into a new private folder and finds the app in it; the checks
// of that app (checks/app_checks.h) follow. Blocks the calling thread while
// its tools run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"
#include "platform/result.h"
#include "tools/run.h"

namespace morvane {

struct StagedApp {
  std::filesystem::path directory;  // "morvane-stage-" + a UUID, the owner's alone
  std::filesystem::path app;        // the bundle inside it
};

// Why staging stopped: one type per kind, each carrying what its message
// needs and what was found, for a support request.
namespace stage_failure {
struct DigestMismatch {  // no digest in the manifest, or another one
  std::optional<std::string> expected;  // the manifest's
  std::string found;                    // the archive's, as it was downloaded
  bool operator==(const DigestMismatch&) const = default;
};
struct DirectoryNotMade {
  platform::Error error;
  bool operator==(const DirectoryNotMade&) const = default;
};
struct UnsafeMemberPath {  // a member name that is absolute or has a ".." segment
  bool operator==(const UnsafeMemberPath&) const = default;
};
struct UnpackFailed {  // the archive could not be listed or unpacked
  std::string tool;    // zipinfo or ditto
  RunResult answer;
  bool operator==(const UnpackFailed&) const = default;
};
struct NoApplication {  // no top-level ".app" that is not a symbolic link
  bool operator==(const NoApplication&) const = default;
};
}  // namespace stage_failure

using StageFailure = std::variant<stage_failure::DigestMismatch, stage_failure::UnsafeMemberPath,
                                  stage_failure::DirectoryNotMade, stage_failure::UnpackFailed,
                                  stage_failure::NoApplication>;

using StageResult = platform::Result<StagedApp, StageFailure>;

// True when a name of the archive's member list (one per line, as zipinfo -1
// prints it) is absolute or has a ".." segment: unpacked, it would land
// outside the folder it is unpacked into.
bool hasUnsafeMemberPath(std::string_view memberList);

// `archiveSha512Base64` is the archive's digest as it was downloaded; with
// no expected digest, or another one, the archive is not unpacked. Neither is
// an archive with a member that would land outside its folder, as the user
// here or as root later: the same bytes reach the install script.
StageResult stageArchive(const std::filesystem::path& archive,
                         const std::string& archiveSha512Base64,
                         const std::optional<std::string>& expectedSha512Base64,
                         const std::filesystem::path& temporaryDirectory, const ToolRunner& run);

}  // namespace morvane
