#pragma once

#include <string>
#include <string_view>

#include "app/constants.h"

namespace morvane {

// `text` in single quotes for bash, every ' written as '\''.
std::string shellQuote(std::string_view text);

// The install script (40 lines, the last without a line feed) for the staged
// application at `stagedAppPath`.
std::string installScriptText(const std::string& stagedAppPath);
// The same for other constants (the compiled-in ones above).
std::string installScriptText(const std::string& stagedAppPath, const Constants& constants);

// The one line of AppleScript that runs the install script as administrator.
std::string privilegedRunCommand(const std::string& installScriptPath);

}  // namespace morvane
