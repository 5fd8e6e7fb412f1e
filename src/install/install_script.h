#pragma once

#include <string>
#include <string_view>


namespace morvane {

// What the install script puts in place and what it retires.
struct InstallTarget {
  std::string appName;            // the bundle's name without ".app"; also the running app's name
  std::string legacyAppName;      // the name that older releases installed under
  std::string installPath;        // where the new copy goes
  std::string legacyInstallPath;  // an older copy, moved to the Trash when present
};

// `text` in single quotes for bash, every ' written as '\''.
std::string shellQuote(std::string_view text);

// The install script (40 lines, the last without a line feed) that puts the
// staged application at `stagedAppPath` in place of `target`.
std::string installScriptText(const std::string& stagedAppPath, const InstallTarget& target);

// The one line of AppleScript that runs the install script as administrator.
std::string privilegedRunCommand(const std::string& installScriptPath);

}  // namespace morvane
