/*
 * Builds, as plain text, the bash script that swaps the installed app for the staged one and the
 * AppleScript line that launches it. Nothing is run or written here; callers save the script first
 * and then pass its path on. Text crosses up to two layers of quoting, bash first and AppleScript
 * around it, and the order of those layers matters.
 */
#include "install/install_script.h"

namespace morvane {

// Inside single quotes bash expands nothing, so only the quote itself needs care: it's becomes
// 'it'\''s', which closes the string, adds an escaped quote and reopens it. Empty text gives '',
// still one argument.
std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

// Under "set -e" a failing step ends the script, so steps that may fail harmlessly, such as
// quitting an app that is not running, carry "|| true". The old copy has to leave APP before the
// last mv: with a directory still there, mv would put the new bundle inside it.
std::string installScriptText(const std::string& stagedAppPath, const InstallTarget& target) {
  const std::string& installPath = target.installPath;
  const std::string& legacyInstallPath = target.legacyInstallPath;
  const std::string& appName = target.appName;
  const std::string& legacyAppName = target.legacyAppName;
  const std::string lines[] = {
      "#!/bin/bash",
      "set -euo pipefail",
      "APP=\"" + installPath + "\"",
      "LEGACY_APP=\"" + legacyInstallPath + "\"",
      "STAGED=" + shellQuote(stagedAppPath),
      "",
      "# A translocated copy is read-only; the running process must exit first.",
      "/usr/bin/osascript -e 'tell application \"" + appName + "\" to quit' >/dev/null 2>&1 || true",
      "/usr/bin/osascript -e 'tell application \"" + legacyAppName + "\" to quit' >/dev/null 2>&1 || true",
      "sleep 2",
      "/usr/bin/pkill -f \"" + appName + ".app/Contents/MacOS\" >/dev/null 2>&1 || true",
      "/usr/bin/pkill -f \"" + legacyAppName + ".app/Contents/MacOS\" >/dev/null 2>&1 || true",
      "sleep 1",
      "",
      "# The new copy is made whole in a private folder beside APP (the same volume,",
      "# so putting it in place is a rename) before any old copy moves. Until then a",
      "# failure leaves the old copies where they are; any exit removes the folder.",
      "NEW_DIR=\"$(/usr/bin/mktemp -d \"$(/usr/bin/dirname \"$APP\")/." + appName + ".XXXXXX\")\"",
      "trap '/bin/rm -rf \"$NEW_DIR\"' EXIT",
      "/usr/bin/ditto \"$STAGED\" \"$NEW_DIR/" + appName + ".app\"",
      "",
      "if [ -d \"$APP\" ]; then",
      "  BACKUP=\"$HOME/.Trash/" + appName + ".$(date +%Y%m%d%H%M%S).app\"",
      "  /bin/mv \"$APP\" \"$BACKUP\"",
      "fi",
      "",
      "# Older releases installed under the legacy name; retire that copy too so",
      "# the user doesn't end up with two side-by-side builds.",
      "if [ -d \"$LEGACY_APP\" ]; then",
      "  LEGACY_BACKUP=\"$HOME/.Trash/" + legacyAppName + ".$(date +%Y%m%d%H%M%S).app\"",
      "  /bin/mv \"$LEGACY_APP\" \"$LEGACY_BACKUP\"",
      "fi",
      "",
      "/bin/mv \"$NEW_DIR/" + appName + ".app\" \"$APP\"",
      "",
      "# Without this the app runs translocated from a read-only copy and Squirrel",
      "# can never replace it, so in-app updates would fail forever.",
      "/usr/bin/xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null || true",
      "",
      "/usr/bin/open \"$APP\"",
  };
  std::string text;
  for (const auto& line : lines) {
    // The first line is never empty, so this adds a line feed before each later one, and the empty
    // entries come out as blank lines.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string privilegedRunCommand(const std::string& installScriptPath) {
  // The command is the body of an AppleScript string literal: a backslash or a
  // double quote in the path would end or bend the literal, so both are
  // escaped for AppleScript after the shell quoting.
  const std::string shellCommand = "/bin/bash " + shellQuote(installScriptPath);
  std::string literal;
  for (char c : shellCommand) {
    // The backslash that shellQuote adds for a quote in the path is doubled here, and AppleScript
    // turns it back into one before the shell reads the command.
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "do shell script \"" + literal + "\" with administrator privileges";
}

}  // namespace morvane
