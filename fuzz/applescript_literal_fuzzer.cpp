// The privileged command for any install-script path: the stand-in
// osascript's reading of it gives back exactly "/bin/bash " + the shell-quoted
// path, so no byte of the path can end the AppleScript literal early.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "applescript_reader.h"
#include "install/install_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return 0;  // no file path holds NUL
  const auto statement = applescript::readStatement(morvane::privilegedRunCommand(path));
  if (!statement || statement->kind != applescript::Statement::Kind::doShellScriptAsAdministrator ||
      statement->text != "/bin/bash " + morvane::shellQuote(path)) {
    std::abort();
  }
  return 0;
}
