#pragma once
// Writing the install script beside the staged app, for the privileged run.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/result.h"
#include "staging/stage_archive.h"

namespace morvane {

// The install script as written into the stage folder, with the digest of the
// text that was written (the file itself can change afterwards).
struct InstallScript {
  std::filesystem::path path;
  std::string sha512Base64;
  std::int64_t sizeBytes = 0;
};

using WriteInstallScriptResult = platform::Result<InstallScript>;

// Writes `text` as "install.sh" into the stage folder with mode 0755; the
// script, or why it could not be written.
WriteInstallScriptResult writeInstallScript(const StagedApp& staged, const std::string& text);

}  // namespace morvane
