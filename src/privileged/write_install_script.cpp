#include "privileged/write_install_script.h"

#include <cerrno>

#include "platform/digest.h"
#include "platform/files.h"

namespace morvane {

WriteInstallScriptResult writeInstallScript(const StagedApp& staged, const std::string& text) {
  const auto digest = platform::sha512Base64OfBytes(text);
  if (!digest) return platform::errorFromErrno(ENOMEM);
  const auto script = staged.directory / "install.sh";
  if (const auto written = platform::writeAtomically(script, text); !written) return written.error();
  if (const auto made = platform::setPosixPermissions(script, 0755); !made) return made.error();
  return InstallScript{script, *digest, static_cast<std::int64_t>(text.size())};
}

}  // namespace morvane
