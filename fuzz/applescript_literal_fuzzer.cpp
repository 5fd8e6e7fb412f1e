// The privileged command for any install-script path: the stand-in
// osascript's reading of it gives back exactly the shell command with the
// shell-quoted path, the digest and the length as its last words, so no byte of the path can
// end the AppleScript literal early.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "applescript_reader.h"
#include "installer/messages.h"
#include "privileged/install_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return 0;  // no file path holds NUL
  const std::string digest = "AbC+/=";
  const morvane::ScriptTexts texts = morvane::messages::scriptTexts();
  const auto statement = applescript::readStatement(morvane::privilegedRunCommand(path, digest, 4096, texts));
  const std::string ending =
      " morvane-install " + morvane::shellQuote(path) + " " + morvane::shellQuote(digest) + " 4096";
  // What comes before the path is the same for every path.
  static const std::string bootstrap = [&texts] {
    const std::string plainEnding = " morvane-install 'x' 'AbC+/=' 4096";
    const std::string text =
        applescript::readStatement(morvane::privilegedRunCommand("x", "AbC+/=", 4096, texts))->text;
    return text.substr(0, text.size() - plainEnding.size());
  }();
  if (!statement || statement->kind != applescript::Statement::Kind::doShellScriptAsAdministrator ||
      statement->text != bootstrap + ending) {
    std::abort();
  }
  return 0;
}
