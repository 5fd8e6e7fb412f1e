#include "staging/stage_archive.h"

#include <sys/stat.h>

#include "platform/files.h"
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

bool hasUnsafeMemberPath(std::string_view memberList) {
  while (!memberList.empty()) {
    const auto lineEnd = memberList.find('\n');
    std::string_view name = memberList.substr(0, lineEnd);
    memberList = lineEnd == std::string_view::npos ? std::string_view() : memberList.substr(lineEnd + 1);
    if (name.starts_with('/')) return true;
    while (true) {
      const auto slash = name.find('/');
      if (name.substr(0, slash) == "..") return true;
      if (slash == std::string_view::npos) break;
      name.remove_prefix(slash + 1);
    }
  }
  return false;
}

StageResult stageArchive(const std::filesystem::path& archive,
                         const std::string& archiveSha512Base64,
                         const std::optional<std::string>& expectedSha512Base64,
                         const std::filesystem::path& temporaryDirectory, const ToolRunner& run) {
  if (!expectedSha512Base64 || archiveSha512Base64.empty() || archiveSha512Base64 != *expectedSha512Base64) {
    return StageFailure(stage_failure::DigestMismatch{expectedSha512Base64, archiveSha512Base64});
  }

  // zipinfo's status 1 is a warning (bytes before the archive, say) after a
  // complete listing. A list that was not read whole is no check, whatever
  // the status: an empty one (the runner gives no text for output that is not
  // UTF-8, as a name that is not UTF-8 makes it), or one holding such a name.
  const std::string zipinfo = "/usr/bin/zipinfo";
  const RunResult members = run(zipinfo, {"-1", archive.string()}, std::nullopt);
  if (members.status != 0 && members.status != 1) return StageFailure(stage_failure::UnpackFailed{zipinfo, members});
  if (members.output.empty() || !platform::isValidUTF8(members.output) || hasUnsafeMemberPath(members.output)) {
    return StageFailure(stage_failure::UnsafeMemberPath{});
  }

  const auto directory = temporaryDirectory / ("morvane-stage-" + platform::randomUUIDString());
  if (const auto made = platform::createPrivateDirectory(directory); !made) {
    return StageFailure(stage_failure::DirectoryNotMade{made.error()});
  }

  const std::string ditto = "/usr/bin/ditto";
  const RunResult unpack = run(ditto, {"-x", "-k", archive.string(), directory.string()}, std::nullopt);
  if (unpack.status != 0) return StageFailure(stage_failure::UnpackFailed{ditto, unpack});

  const auto app = findStagedApp(directory);
  if (!app) return StageFailure(stage_failure::NoApplication{});
  return StagedApp{directory, *app};
}

}  // namespace morvane
