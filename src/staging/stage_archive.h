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
// An archive whose members could land outside the folder they are unpacked
// into, or be other than their names say: refused before it is unpacked, or
// after the unpack, by what was found on disk.
struct UnsafeMemberPath {
  enum class Found {
    nameOutside,         // an absolute name, a ".." segment, or a name of no segment
    listNotRead,         // zipinfo's list was not read whole (empty, not UTF-8)
    directoryNotRead,    // our reading of the archive's directory failed
    listsDiffer,         // zipinfo's list is not the names of the central directory
    backslash,           // a name holding "\"
    localNameDiffers,    // a local header names another path than its entry
    belowLink,           // a member below a link member
    linkLeavesBundle,    // a link whose target is absolute or climbs out of its bundle
    treeDiffers,         // after the unpack: the tree is not the member list
  };
  Found found = Found::nameOutside;
  std::string member;  // the member's name or the path found, or what could not be read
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

// `archiveSha512Base64` is the archive's digest as it was downloaded; with
// no expected digest, or another one, the archive is not unpacked. Neither is
// an archive whose shape our own checks refuse (archive_shape.h): a member
// that would land outside its folder or be reached through a link, as the
// user here or as root later (the same bytes reach the install script); and
// after the unpack the tree must be exactly its members.
StageResult stageArchive(const std::filesystem::path& archive,
                         const std::string& archiveSha512Base64,
                         const std::optional<std::string>& expectedSha512Base64,
                         const std::filesystem::path& temporaryDirectory, const ToolRunner& run);

}  // namespace morvane
