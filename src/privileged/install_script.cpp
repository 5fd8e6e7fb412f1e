/*
 * Builds, as plain strings, the bash script that replaces the installed app and the AppleScript
 * line that starts it as root; nothing is run or written here. installScriptText joins its blocks
 * in a fixed order: the values, the helpers with the exit handler and the archive and identity
 * checks, the signature check when a team is given, and last the steps that move copies. Later
 * blocks use variables and functions that earlier ones set, so the order matters.
 * privilegedRunCommand takes the path and digest of the written script and wraps them in a small
 * bootstrap.
 */
#include "privileged/install_script.h"

#include <utility>
#include <vector>

namespace morvane {

// Bash expands nothing between single quotes, so only the quote itself needs care: it's becomes
// 'it'\''s'. An empty text becomes '', which bash still counts as one argument.
std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Single quotes know no escape, so this closes the quote, adds an escaped quote and opens a
      // new one.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

namespace {

// The whole environment of the bootstrap shell, handed to env after -i. The install script calls
// date and sleep by bare name, so the folders that hold them must stay in this list.
constexpr const char* kPrivilegedPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// The folder part and the last name of an absolute path ("/Applications",
// "MORVANE.app").
std::pair<std::string, std::string> folderAndName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  // In "/Applications/MORVANE.app" the last slash is at 13, which gives "/Applications" and
  // "MORVANE.app". A slash at 0 would leave an empty folder part, so "/MORVANE.app" gives "/"
  // instead. The path must not end in a slash, or the name comes out empty.
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A line that writes `text` to the error output.
std::string complaint(std::string_view text) { return "echo " + shellQuote(text) + " >&2"; }

}  // namespace

// Both install paths must be absolute: the script changes into its work folder early, and a
// relative path would then mean something else.
std::string installScriptText(const InstallSource& source, const InstallTarget& target, const InstallUser& user,
                              const ScriptTexts& texts) {
  const std::string& appName = target.appName;
  const std::string& legacyAppName = target.legacyAppName;
  // Decides two blocks together, the TEAM_ID line and the codesign check that reads it. Under set
  // -u a check without its variable would end the script.
  const bool checksSignature = !target.teamId.empty();
  // The script moves a copy into a folder under the name it already has, so it needs folder and
  // name apart. For "/Applications/MORVANE.app" the work folder is made in /Applications, and the
  // new copy is named MORVANE.app there before it leaves.
  const auto [appFolder, appFileName] = folderAndName(target.installPath);
  const auto [legacyFolder, legacyFileName] = folderAndName(target.legacyInstallPath);
  // With set -e a failing command ends the script and so reaches the exit handler; steps that may
  // fail therefore carry "|| true" or a test of their own. With set -u a variable must be set
  // before it is read, which is why these values come first.
  std::vector<std::string> lines = {
      "#!/bin/bash",
      "set -euo pipefail",
      "APP=\"" + target.installPath + "\"",
      "LEGACY_APP=\"" + target.legacyInstallPath + "\"",
      "APP_FOLDER=" + shellQuote(appFolder),
      "APP_FILE=" + shellQuote(appFileName),
      "LEGACY_FOLDER=" + shellQuote(legacyFolder),
      "LEGACY_FILE=" + shellQuote(legacyFileName),
      "ARCHIVE=" + shellQuote(source.archivePath),
      "ARCHIVE_SHA512=" + shellQuote(source.archiveSha512Base64),
      "APP_IN_ARCHIVE=" + shellQuote(source.appNameInArchive),
      "BUNDLE_ID=" + shellQuote(target.bundleId),
  };
  if (checksSignature) lines.push_back("TEAM_ID=" + shellQuote(target.teamId));
  // The handler and its traps stand before mktemp, so an early stop is handled too. The signal
  // traps only exit, with 128 plus the signal's number (TERM is 15, so 143), and the EXIT trap
  // does the cleaning. While INSIDE is empty, finish removes the work folder only if it is empty.
  // After a wrong digest nothing is held yet, so finish deletes the folder and the status stays 1.
  // to_trash runs to the left of "||", where bash ignores set -e, so its own steps must return 1
  // themselves. N rises before "continue", which ends the loop after 20 names.
  const std::vector<std::string> rest = {
      "USER_ID=" + std::to_string(user.uid),
      "GROUP_ID=" + std::to_string(user.gid),
      "TRASH=" + shellQuote(user.home + "/.Trash"),
      "",
      "# Root trusts nothing the user can change, a path no more than a file: an",
      "# administrator's processes may rename anything in APP_FOLDER, and the user",
      "# owns the home and its Trash. So root works inside a folder of its own,",
      "# beside APP (the same volume: putting the new copy in place is a rename),",
      "# entered once and checked there; from then on it uses names relative to it.",
      "# The archive is copied in and checked before any old copy moves. Old",
      "# copies are held in that folder until the new copy is in place. On any",
      "# exit, what is on disk decides: while the new copy has not left, every",
      "# held copy goes back; once it has, every held copy goes to the Trash, and",
      "# one that cannot stays in the kept folder, which the output names.",
      "WORK=\"\"",
      "INSIDE=\"\"",
      "present() { [ -e \"$1\" ] || [ -L \"$1\" ]; }",
      "# The held copy $1 moved into folder $2 under its own name: never onto",
      "# anything that stands there, never through a link there.",
      "move_out() {",
      "  if present \"$2/${1##*/}\"; then return 1; fi",
      "  /bin/mv -n \"$1\" \"$2/\" || true",
      "  ! present \"$1\"",
      "}",
      "# A folder of the user's, or root's own folder as mktemp made it.",
      "users_folder() { [ -n \"$(/usr/bin/find \"$1\" -prune -type d -user \"$USER_ID\")\" ]; }",
      "roots_folder() { [ -n \"$(/usr/bin/find \"$1\" -prune -type d -user 0 -perm 700)\" ]; }",
      "holds() { [ -n \"$(/bin/ls -A \"$1\" 2>/dev/null)\" ]; }",
      "# The held copy in folder $1 moved to the user's Trash as $2.<time",
      "# stamp>.app (or $2.<time stamp>-N.app when that is taken). The move is",
      "# made from inside the Trash, entered and checked as a folder of the",
      "# user's, so a link swapped in at its path changes nothing.",
      "to_trash() {",
      "  holds \"$1\" || return 0",
      "  HELD=\"$(/bin/ls -A \"$1\")\"",
      "  STAMP=\"$(date +%Y%m%d%H%M%S)\"",
      "  N=1",
      "  while [ \"$N\" -le 20 ]; do",
      "    if [ \"$N\" = 1 ]; then NAME=\"$2.$STAMP.app\"; else NAME=\"$2.$STAMP-$N.app\"; fi",
      "    N=$((N + 1))",
      "    if present \"$TRASH/$NAME\"; then continue; fi",
      "    if [ \"$HELD\" != \"$NAME\" ]; then /bin/mv \"$1/$HELD\" \"$1/$NAME\" || return 1; HELD=\"$NAME\"; fi",
      "    if (cd -P \"$TRASH\" 2>/dev/null && users_folder . && roots_folder \"$WORK\" && move_out \"$WORK/$1/$NAME\" .); then",
      "      return 0",
      "    fi",
      "    # Not moved: the name was taken meanwhile (the next one), or the Trash",
      "    # or root's folder is no longer what it was (the copy stays held).",
      "    (cd -P \"$TRASH\" 2>/dev/null && users_folder . && roots_folder \"$WORK\") || return 1",
      "  done",
      "  return 1",
      "}",
      "finish() {",
      "  STATUS=$?",
      "  trap '' HUP INT TERM",
      "  if [ -z \"$INSIDE\" ]; then",
      "    if [ -n \"$WORK\" ]; then /bin/rmdir \"$WORK\" 2>/dev/null || true; fi",
      "    exit \"$STATUS\"",
      "  fi",
      "  if present \"new/$APP_FILE\"; then",
      "    if present \"held/app/$APP_FILE\"; then move_out \"held/app/$APP_FILE\" \"$APP_FOLDER\" || true; fi",
      "    if present \"held/legacy/$LEGACY_FILE\"; then move_out \"held/legacy/$LEGACY_FILE\" \"$LEGACY_FOLDER\" || true; fi",
      "  else",
      "    to_trash held/app \"" + appName + "\" || true",
      "    to_trash held/legacy \"" + legacyAppName + "\" || true",
      "  fi",
      "  if holds held/app || holds held/legacy; then",
      "    /bin/rm -rf unpacked new archive.zip || true",
      "    /bin/chmod 755 . held held/app held/legacy 2>/dev/null || true",
      "    echo " + shellQuote(texts.oldCopiesKept) + "\"$WORK/held\" >&2",
      "    if [ \"$STATUS\" = 0 ]; then STATUS=1; fi",
      "  else",
      "    /bin/rm -rf unpacked new held archive.zip || true",
      "    cd / || true",
      "    /bin/rmdir \"$WORK\" 2>/dev/null || true",
      "  fi",
      "  exit \"$STATUS\"",
      "}",
      "trap finish EXIT",
      "trap 'exit 129' HUP",
      "trap 'exit 130' INT",
      "trap 'exit 143' TERM",
      "WORK=\"$(/usr/bin/mktemp -d \"$APP_FOLDER/." + appName + ".XXXXXX\")\"",
      "cd \"$WORK\"",
      "# `.` must be the folder mktemp made: root's, 0700 and empty. A link or a",
      "# folder of someone else's swapped in at its name is none of these.",
      "if [ -z \"$(/usr/bin/find . -prune -type d -user 0 -perm 700)\" ] || [ -n \"$(/bin/ls -A .)\" ]; then",
      "  " + complaint(texts.workFolderReplaced),
      "  exit 1",
      "fi",
      "# getcwd, never bash's own pwd -P, which resolves the path it was given.",
      "WORK=\"$(/bin/pwd -P)\"",
      "INSIDE=1",
      "",
      "/bin/cp \"$ARCHIVE\" archive.zip",
      "SUM=\"$(/usr/bin/openssl dgst -sha512 -binary archive.zip | /usr/bin/openssl base64 -A)\"",
      "if [ \"$SUM\" != \"$ARCHIVE_SHA512\" ]; then",
      "  " + complaint(texts.archiveChanged),
      "  exit 1",
      "fi",
      "/usr/bin/ditto -x -k archive.zip unpacked",
      "NEW=\"unpacked/$APP_IN_ARCHIVE\"",
      "if [ -L \"$NEW\" ] || [ ! -d \"$NEW\" ]; then",
      "  " + complaint(texts.noApplication),
      "  exit 1",
      "fi",
      "ID=\"$(/usr/libexec/PlistBuddy -c \"Print :CFBundleIdentifier\" \"$NEW/Contents/Info.plist\" 2>/dev/null || true)\"",
      "if [ \"$ID\" != \"$BUNDLE_ID\" ]; then",
      "  " + complaint(texts.identityMismatch),
      "  exit 1",
      "fi",
  };
  lines.insert(lines.end(), rest.begin(), rest.end());
  // Must come before the tail, which moves $NEW out of the unpacked folder, and before any old
  // copy is touched: a failed check exits with the installed app still in its place.
  if (checksSignature) {
    // "|| SIGNATURE=$?" keeps set -e from ending the script, so that the case can choose a
    // message. Any status but 0, 1 and 3 is put between the two texts: a 2 prints the first text,
    // 2 and the second text, with no space added. The requirement's inner quotes pass through two
    // readers: the C++ literal leaves \" for bash, and bash leaves a plain quote for codesign.
    const std::vector<std::string> signature = {
        "# Signed by the expected team: 1 is unsigned or changed, 3 another signer.",
        "SIGNATURE=0",
        "/usr/bin/codesign --verify --deep --strict -R \"=anchor apple generic and identifier \\\"$BUNDLE_ID\\\" and "
        "certificate leaf[subject.OU] = \\\"$TEAM_ID\\\"\" \"$NEW\" >/dev/null 2>&1 || SIGNATURE=$?",
        "case \"$SIGNATURE\" in",
        "  0) ;;",
        "  1) " + complaint(texts.signatureInvalid) + "; exit 1 ;;",
        "  3) " + complaint(texts.otherSigner) + "; exit 1 ;;",
        "  *) echo " + shellQuote(texts.signatureUncheckedBefore) + "\"$SIGNATURE\"" +
            shellQuote(texts.signatureUncheckedAfter) + " >&2; exit 1 ;;",
        "esac",
    };
    lines.insert(lines.end(), signature.begin(), signature.end());
  }
  // The order here is what lets finish undo a stop at any point. The old copies are held first,
  // and only then does the new one leave "new". If its move fails, the script exits 1 with the new
  // copy still inside, so finish moves the held copies back. If a signal arrives after the move,
  // finish sends them to the Trash instead. When both to_trash calls here succeed, the repeated
  // calls in finish find nothing held and return 0. The quit request gets 2 seconds before pkill,
  // which matches only the user's own processes and fails when there are none, hence "|| true".
  const std::vector<std::string> tail = {
      "# The new copy is made ready while no one else can reach it: under the",
      "# install path's last name, owned by the user (as a copy the user unpacked",
      "# would be, so that the app can later replace itself without a password),",
      "# with no set-user-ID or set-group-ID bit and no quarantine. Links are",
      "# changed, never followed.",
      "/bin/mkdir new held held/app held/legacy",
      "/bin/mv \"$NEW\" \"new/$APP_FILE\"",
      "/usr/sbin/chown -R -h \"$USER_ID:$GROUP_ID\" \"new/$APP_FILE\"",
      "/usr/bin/find \"new/$APP_FILE\" ! -type l \\( -perm -4000 -o -perm -2000 \\) -exec /bin/chmod ug-s {} +",
      "# Without this the app runs translocated from a read-only copy and Squirrel",
      "# can never replace it, so in-app updates would fail forever.",
      "/usr/bin/xattr -d -r -s com.apple.quarantine \"new/$APP_FILE\" 2>/dev/null || true",
      "",
      "# The old copies go to the user's own Trash: a real folder of the user's.",
      "# Checked before anything is asked to quit, and only when there is one.",
      "if present \"$APP\" || present \"$LEGACY_APP\"; then",
      "  if [ -L \"$TRASH\" ] || [ ! -d \"$TRASH\" ] || [ -z \"$(/usr/bin/find \"$TRASH\" -prune -user \"$USER_ID\")\" ]; then",
      "    echo " + shellQuote(texts.trashNotUsers) + "\"$TRASH\" >&2",
      "    exit 1",
      "  fi",
      "fi",
      "",
      "# A translocated copy is read-only; the running process must exit first.",
      "/usr/bin/osascript -e 'tell application \"" + appName + "\" to quit' >/dev/null 2>&1 || true",
      "/usr/bin/osascript -e 'tell application \"" + legacyAppName + "\" to quit' >/dev/null 2>&1 || true",
      "sleep 2",
      "/usr/bin/pkill -U \"$USER_ID\" -f \"" + appName + ".app/Contents/MacOS\" >/dev/null 2>&1 || true",
      "/usr/bin/pkill -U \"$USER_ID\" -f \"" + legacyAppName + ".app/Contents/MacOS\" >/dev/null 2>&1 || true",
      "sleep 1",
      "",
      "# Whatever stands at APP (a folder, a file, a link) is an old copy: held",
      "# by a rename, which takes a link itself, never what it points to.",
      "if present \"$APP\"; then /bin/mv \"$APP\" \"held/app/$APP_FILE\"; fi",
      "",
      "# Older releases installed under the legacy name; retire that copy too so",
      "# the user doesn't end up with two side-by-side builds.",
      "if present \"$LEGACY_APP\"; then /bin/mv \"$LEGACY_APP\" \"held/legacy/$LEGACY_FILE\"; fi",
      "",
      "# Into APP_FOLDER under its own name: mv fails, rather than follows, when",
      "# anything stands at APP by then.",
      "if ! move_out \"new/$APP_FILE\" \"$APP_FOLDER\"; then",
      "  echo " + shellQuote(texts.installPathTaken) + "\"$APP\" >&2",
      "  exit 1",
      "fi",
      "",
      "# A copy that cannot go now is tried once more on the way out, and then",
      "# stays held and named.",
      "to_trash held/app \"" + appName + "\" || true",
      "to_trash held/legacy \"" + legacyAppName + "\" || true",
  };
  lines.insert(lines.end(), tail.begin(), tail.end());
  std::string text;
  for (const auto& line : lines) {
    // Line feeds go between lines only. The first line is never empty, so an empty entry further
    // down still becomes a blank line.
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

// Three layers are built from the inside out: the bootstrap for bash, its quoting as one shell
// argument, and the escaping for AppleScript. They are undone in reverse, so a change to the
// bootstrap belongs in its own text, before any quoting. The digest must be the Base64 of the raw
// SHA-512 without line breaks, since it is compared as text with what openssl prints. The script's
// failure is caught in STATUS, so the folder is still removed before that status is passed on.
std::string privilegedRunCommand(const std::string& installScriptPath, const std::string& installScriptSha512Base64,
                                 const ScriptTexts& texts) {
  // The file in the stage folder can change at any moment, also while the
  // administrator prompt is up and while bash reads it: root copies it into a
  // folder of its own and runs the copy only when it is the script that was
  // written. Both shells start with an empty environment (PATH alone) and read
  // no startup file, so that nothing the user's environment holds (BASH_ENV,
  // SHELLOPTS with PS4, ...) runs as root, whatever osascript passes on.
  const std::string bootstrap =
      "set -euo pipefail; DIR=\"$(/usr/bin/mktemp -d /tmp/morvane-install.XXXXXX)\"; "
      "/bin/cp \"$1\" \"$DIR/install.sh\"; "
      "SUM=\"$(/usr/bin/openssl dgst -sha512 -binary \"$DIR/install.sh\" | /usr/bin/openssl base64 -A)\"; "
      "STATUS=0; "
      "if [ \"$SUM\" = \"$2\" ]; then /bin/bash --noprofile --norc \"$DIR/install.sh\" || STATUS=$?; "
      "else " + complaint(texts.scriptChanged) + "; STATUS=1; fi; "
      "/bin/rm -rf \"$DIR\"; exit \"$STATUS\"";
  // After "bash -c" and its text the next word becomes $0, so morvane-install fills that place and
  // the path and digest arrive as $1 and $2. Without it the path would be $0, and reading $2 would
  // fail under set -u.
  const std::string shellCommand = std::string("/usr/bin/env -i ") + kPrivilegedPath +
                                   " /bin/bash --noprofile --norc -c " + shellQuote(bootstrap) +
                                   " morvane-install " + shellQuote(installScriptPath) + " " +
                                   shellQuote(installScriptSha512Base64);
  // The command is the body of an AppleScript string literal: a backslash or a
  // double quote would end or bend the literal, so both are escaped for
  // AppleScript after the shell quoting.
  std::string literal;
  // A single pass over the finished command, so the backslashes added here are not escaped again:
  // "$1" becomes \"$1\", and '\'' becomes '\\''.
  for (char c : shellCommand) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  // Returned as one statement, which runPrivileged hands to osascript as the single argument after
  // -e.
  return "do shell script \"" + literal + "\" with administrator privileges";
}

}  // namespace morvane
