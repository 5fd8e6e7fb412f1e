#include "staging/stage_archive.h"

#include <sys/stat.h>

#include "platform/files.h"
#include "staging/archive_shape.h"
#include "staging/zip_directory.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace morvane {
namespace {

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
    if (name.ends_with(".app") && !isSymbolicLink(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

StageResult stageArchive(const std::filesystem::path& archive,
                         const std::string& archiveSha512Base64,
                         const std::optional<std::string>& expectedSha512Base64,
                         const std::filesystem::path& temporaryDirectory, const ToolRunner& run) {
  if (!expectedSha512Base64 || archiveSha512Base64.empty() || archiveSha512Base64 != *expectedSha512Base64) {
    return StageFailure(stage_failure::DigestMismatch{expectedSha512Base64, archiveSha512Base64});
  }

  // Our own reading of the archive's directory, from the file as it is now;
  // whether it succeeded is said once zipinfo has listed the archive.
  using Found = stage_failure::UnsafeMemberPath::Found;
  const ZipDirectoryResult directoryRead = readZipDirectoryOfFile(archive);

  // zipinfo's status 1 is a warning (bytes before the archive, say) after a
  // complete listing. A list that was not read whole is no check, whatever
  // the status: an empty one (the runner gives no text for output that is not
  // UTF-8, as a name that is not UTF-8 makes it), or one holding such a name.
  const std::string zipinfo = "/usr/bin/zipinfo";
  const RunResult members = run(zipinfo, {"-1", archive.string()}, std::nullopt);
  if (members.status != 0 && members.status != 1) return StageFailure(stage_failure::UnpackFailed{zipinfo, members});
  if (members.output.empty() || !platform::isValidUTF8(members.output)) {
    return StageFailure(stage_failure::UnsafeMemberPath{Found::listNotRead, members.output});
  }
  // The names our reader found must be zipinfo's list, and the archive's
  // shape must pass our checks: nothing is unpacked before both.
  if (!directoryRead) {
    const ZipReadFailure& why = directoryRead.error();
    return StageFailure(stage_failure::UnsafeMemberPath{
        Found::directoryNotRead, why.what + " (at byte " + std::to_string(why.offset) + ")"});
  }
  const ZipDirectory& zip = directoryRead.value();
  if (auto named = checkMemberNames(zip, members.output); !named) return StageFailure(named.error());
  if (auto shaped = checkArchiveShape(zip); !shaped) return StageFailure(shaped.error());

  const auto directory = temporaryDirectory / ("morvane-stage-" + platform::randomUUIDString());
  if (const auto made = platform::createPrivateDirectory(directory); !made) {
    return StageFailure(stage_failure::DirectoryNotMade{made.error()});
  }

  const std::string ditto = "/usr/bin/ditto";
  const RunResult unpack = run(ditto, {"-x", "-k", archive.string(), directory.string()}, std::nullopt);
  if (unpack.status != 0) return StageFailure(stage_failure::UnpackFailed{ditto, unpack});
  // Whatever the tool made of the archive: exactly its members, none reached
  // through a link, no link leading out of its bundle.
  if (auto tree = checkUnpackedTree(directory, zip); !tree) return StageFailure(tree.error());

  const auto app = findStagedApp(directory);
  if (!app) return StageFailure(stage_failure::NoApplication{});
  return StagedApp{directory, *app};
}

}  // namespace morvane
