#include "privileged/install_script.h"

#include <vector>

namespace morvane {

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

std::string installScriptText(const InstallSource& source, const InstallTarget& target, const InstallUser& user) {
  const std::string& appName = target.appName;
  const std::string& legacyAppName = target.legacyAppName;
  const bool checksSignature = !target.teamId.empty();
  std::vector<std::string> lines = {
      "#!/bin/bash",
      "set -euo pipefail",
      "APP=\"" + target.installPath + "\"",
      "LEGACY_APP=\"" + target.legacyInstallPath + "\"",
      "ARCHIVE=" + shellQuote(source.archivePath),
      "ARCHIVE_SHA512=" + shellQuote(source.archiveSha512Base64),
      "APP_IN_ARCHIVE=" + shellQuote(source.appNameInArchive),
      "BUNDLE_ID=" + shellQuote(target.bundleId),
  };
  if (checksSignature) lines.push_back("TEAM_ID=" + shellQuote(target.teamId));
  const std::vector<std::string> rest = {
      "USER_ID=" + std::to_string(user.uid),
      "GROUP_ID=" + std::to_string(user.gid),
      "TRASH=" + shellQuote(user.home + "/.Trash"),
      "",
      "# Root trusts nothing in the user's temporary folder: the archive is copied",
      "# into a folder that only root can write, beside APP (the same volume, so",
      "# putting the new copy in place is a rename), and checked there before any",
      "# old copy moves. The work goes on inside that folder (cd), so renaming its",
      "# path changes nothing. Until the new copy is at APP, any exit puts every",
      "# moved old copy back; any exit removes the folder.",
      "WORK=\"$(/usr/bin/mktemp -d \"$(/usr/bin/dirname \"$APP\")/." + appName + ".XXXXXX\")\"",
      "BACKUP=\"\"",
      "LEGACY_BACKUP=\"\"",
      "INSTALLED=\"\"",
      "finish() {",
      "  STATUS=$?",
      "  if [ -z \"$INSTALLED\" ]; then",
      "    if [ -n \"$BACKUP\" ] && [ ! -e \"$APP\" ] && [ ! -L \"$APP\" ]; then /bin/mv \"$BACKUP\" \"$APP\" || true; fi",
      "    if [ -n \"$LEGACY_BACKUP\" ] && [ ! -e \"$LEGACY_APP\" ] && [ ! -L \"$LEGACY_APP\" ]; then",
      "      /bin/mv \"$LEGACY_BACKUP\" \"$LEGACY_APP\" || true",
      "    fi",
      "  fi",
      "  /bin/rm -rf \"$WORK\"",
      "  exit \"$STATUS\"",
      "}",
      "trap finish EXIT",
      "trap 'exit 129' HUP",
      "trap 'exit 130' INT",
      "trap 'exit 143' TERM",
      "cd \"$WORK\"",
      "",
      "/bin/cp \"$ARCHIVE\" archive.zip",
      "SUM=\"$(/usr/bin/openssl dgst -sha512 -binary archive.zip | /usr/bin/openssl base64 -A)\"",
      "if [ \"$SUM\" != \"$ARCHIVE_SHA512\" ]; then",
      "  echo \"安装包在下载之后被改动过，已中止。\" >&2",
      "  exit 1",
      "fi",
      "/usr/bin/ditto -x -k archive.zip unpacked",
      "NEW=\"unpacked/$APP_IN_ARCHIVE\"",
      "if [ -L \"$NEW\" ] || [ ! -d \"$NEW\" ]; then",
      "  echo \"安装包里没有应用本体。\" >&2",
      "  exit 1",
      "fi",
      "ID=\"$(/usr/libexec/PlistBuddy -c \"Print :CFBundleIdentifier\" \"$NEW/Contents/Info.plist\" 2>/dev/null || true)\"",
      "if [ \"$ID\" != \"$BUNDLE_ID\" ]; then",
      "  echo \"安装包的标识不匹配，已中止。\" >&2",
      "  exit 1",
      "fi",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  if (checksSignature) {
    const std::vector<std::string> signature = {
        "# Signed by the expected team: 1 is unsigned or changed, 3 another signer.",
        "SIGNATURE=0",
        "/usr/bin/codesign --verify --deep --strict -R \"=anchor apple generic and identifier \\\"$BUNDLE_ID\\\" and "
        "certificate leaf[subject.OU] = \\\"$TEAM_ID\\\"\" \"$NEW\" >/dev/null 2>&1 || SIGNATURE=$?",
        "case \"$SIGNATURE\" in",
        "  0) ;;",
        "  1) echo \"安装包没有有效的签名，或签名之后被改动过，已中止。\" >&2; exit 1 ;;",
        "  3) echo \"安装包不是由预期的开发者签名的，已中止。\" >&2; exit 1 ;;",
        "  *) echo \"无法检查安装包的签名（codesign 状态 $SIGNATURE），已中止。\" >&2; exit 1 ;;",
        "esac",
    };
    lines.insert(lines.end(), signature.begin(), signature.end());
  }
  const std::vector<std::string> tail = {
      "# Owned by the user, as a copy the user unpacked would be, so that the app",
      "# can later replace itself without a password; links are changed, never",
      "# followed.",
      "/usr/sbin/chown -R -h \"$USER_ID:$GROUP_ID\" \"$NEW\"",
      "",
      "# A translocated copy is read-only; the running process must exit first.",
      "/usr/bin/osascript -e 'tell application \"" + appName + "\" to quit' >/dev/null 2>&1 || true",
      "/usr/bin/osascript -e 'tell application \"" + legacyAppName + "\" to quit' >/dev/null 2>&1 || true",
      "sleep 2",
      "/usr/bin/pkill -f \"" + appName + ".app/Contents/MacOS\" >/dev/null 2>&1 || true",
      "/usr/bin/pkill -f \"" + legacyAppName + ".app/Contents/MacOS\" >/dev/null 2>&1 || true",
      "sleep 1",
      "",
      "# The old copies go to the user's own Trash: a real folder of the user's,",
      "# never a link that would take root's moves somewhere else.",
      "if [ -L \"$TRASH\" ] || [ ! -d \"$TRASH\" ] || [ -z \"$(/usr/bin/find \"$TRASH\" -prune -user \"$USER_ID\")\" ]; then",
      "  echo \"废纸篓不是当前用户自己的文件夹：$TRASH\" >&2",
      "  exit 1",
      "fi",
      "# NAME.<time stamp>.app in the Trash, or NAME.<time stamp>-N.app when that",
      "# is taken: a move onto a taken name would nest the old copy inside it.",
      "trash_name() {",
      "  STAMPED=\"$TRASH/$1.$(date +%Y%m%d%H%M%S)\"",
      "  CANDIDATE=\"$STAMPED.app\"",
      "  N=2",
      "  while [ -e \"$CANDIDATE\" ] || [ -L \"$CANDIDATE\" ]; do",
      "    CANDIDATE=\"$STAMPED-$N.app\"",
      "    N=$((N + 1))",
      "  done",
      "  printf '%s\\n' \"$CANDIDATE\"",
      "}",
      "",
      "# Whatever stands at APP (a folder, a file, a link) is an old copy.",
      "if [ -e \"$APP\" ] || [ -L \"$APP\" ]; then",
      "  TO=\"$(trash_name \"" + appName + "\")\"",
      "  /bin/mv \"$APP\" \"$TO\"",
      "  BACKUP=\"$TO\"",
      "fi",
      "",
      "# Older releases installed under the legacy name; retire that copy too so",
      "# the user doesn't end up with two side-by-side builds.",
      "if [ -e \"$LEGACY_APP\" ] || [ -L \"$LEGACY_APP\" ]; then",
      "  TO=\"$(trash_name \"" + legacyAppName + "\")\"",
      "  /bin/mv \"$LEGACY_APP\" \"$TO\"",
      "  LEGACY_BACKUP=\"$TO\"",
      "fi",
      "",
      "if [ -e \"$APP\" ] || [ -L \"$APP\" ]; then",
      "  echo \"安装位置又被占用了：$APP\" >&2",
      "  exit 1",
      "fi",
      "/bin/mv \"$NEW\" \"$APP\"",
      "INSTALLED=1",
      "",
      "# Without this the app runs translocated from a read-only copy and Squirrel",
      "# can never replace it, so in-app updates would fail forever.",
      "/usr/bin/xattr -dr com.apple.quarantine \"$APP\" 2>/dev/null || true",
      "",
      "/usr/bin/open \"$APP\"",
  };
  lines.insert(lines.end(), tail.begin(), tail.end());
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string privilegedRunCommand(const std::string& installScriptPath, const std::string& installScriptSha512Base64) {
  // The file in the stage folder can change at any moment, also while the
  // administrator prompt is up and while bash reads it: root copies it into a
  // folder of its own and runs the copy only when it is the script that was
  // written.
  static constexpr std::string_view bootstrap =
      "set -euo pipefail; DIR=\"$(/usr/bin/mktemp -d /tmp/morvane-install.XXXXXX)\"; "
      "/bin/cp \"$1\" \"$DIR/install.sh\"; "
      "SUM=\"$(/usr/bin/openssl dgst -sha512 -binary \"$DIR/install.sh\" | /usr/bin/openssl base64 -A)\"; "
      "STATUS=0; "
      "if [ \"$SUM\" = \"$2\" ]; then /bin/bash \"$DIR/install.sh\" || STATUS=$?; "
      "else echo \"安装脚本在写好之后被改动过，已中止。\" >&2; STATUS=1; fi; "
      "/bin/rm -rf \"$DIR\"; exit \"$STATUS\"";
  const std::string shellCommand = "/bin/bash -c " + shellQuote(bootstrap) + " morvane-install " +
                                   shellQuote(installScriptPath) + " " + shellQuote(installScriptSha512Base64);
  // The command is the body of an AppleScript string literal: a backslash or a
  // double quote would end or bend the literal, so both are escaped for
  // AppleScript after the shell quoting.
  std::string literal;
  for (char c : shellCommand) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return "do shell script \"" + literal + "\" with administrator privileges";
}

}  // namespace morvane
