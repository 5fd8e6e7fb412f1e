#include "install/stage.h"

#include <sys/stat.h>

#include <cerrno>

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

platform::Result<StagedApp, StageFailure> stageArchive(const std::filesystem::path& archive,
                                                      const std::string& archiveSha512Base64,
                                                      const std::optional<std::string>& expectedSha512Base64,
                                                      const std::filesystem::path& temporaryDirectory,
                                                      const std::string& bundleId, const ToolRunner& run) {
  if (!expectedSha512Base64 || archiveSha512Base64.empty() || archiveSha512Base64 != *expectedSha512Base64) {
    return StageFailure{StageFailureKind::digestMismatch, std::nullopt};
  }

  const auto directory = temporaryDirectory / ("morvane-stage-" + platform::randomUUIDString());
  if (const auto made = platform::createPrivateDirectory(directory); !made) {
    return StageFailure{StageFailureKind::directoryNotMade, made.error()};
  }

  const RunResult unpack = run("/usr/bin/ditto", {"-x", "-k", archive.string(), directory.string()});
  if (unpack.status != 0) return StageFailure{StageFailureKind::unpackFailed, std::nullopt};

  const auto app = findStagedApp(directory);
  if (!app) return StageFailure{StageFailureKind::noApplication, std::nullopt};

  const auto identifier = plistValue(app->string(), "CFBundleIdentifier", run);
  if (!identifier || *identifier != bundleId) return StageFailure{StageFailureKind::identityMismatch, std::nullopt};

  return StagedApp{directory, *app};
}

platform::Result<InstallScript> writeInstallScript(const StagedApp& staged, const std::string& text) {
  const auto digest = platform::sha512Base64OfBytes(text);
  if (!digest) return platform::errorFromErrno(ENOMEM);
  const auto script = staged.directory / "install.sh";
  if (const auto written = platform::writeAtomically(script, text); !written) return written.error();
  if (const auto made = platform::setPosixPermissions(script, 0755); !made) return made.error();
  return InstallScript{script, *digest};
}

PrivilegedRun runPrivileged(const InstallScript& script, const ToolRunner& run) {
  const RunResult result =
      run("/usr/bin/osascript", {"-e", privilegedRunCommand(script.path.string(), script.sha512Base64)});
  std::string output = platform::trimmed(result.output);
  if (result.status == 0) return {PrivilegedRunOutcome::finished, std::move(output)};
  if (isRefusal(output)) return {PrivilegedRunOutcome::cancelled, std::move(output)};
  return {PrivilegedRunOutcome::failed, std::move(output)};
}

}  // namespace morvane
