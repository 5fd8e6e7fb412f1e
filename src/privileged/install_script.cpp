#include "privileged/install_script.h"

#include <utility>
#include <vector>

#include "platform/uuid.h"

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

namespace {

constexpr const char* kPrivilegedPath = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

// The folder part and the last name of an absolute path ("/Applications",
// "MORVANE.app").
std::pair<std::string, std::string> folderAndName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A line that writes `text` to the error output.
std::string complaint(std::string_view text) { return "echo " + shellQuote(text) + " >&2"; }

// Perl (the base system's, on a Mac as here) that copies the file $ARGV[0]
// as root may read it into $ARGV[2], a new file: opened without following a
// link and without waiting for a writer (a FIFO opens at once), then checked
// on what was opened rather than on the path, which may name something else
// by now: a regular file of $ARGV[1] bytes, of which no more are read. Status
// 0: copied whole, and the copy has that size; 2: not such a file (a link, a
// FIFO, a device, another size, shorter than it said); 1: the copy could not
// be written (its reason, a full disk say, on the error output).
constexpr const char* kCopier =
    "use Fcntl; sub fail { print STDERR \"$_[0]: $!\\n\"; exit 1 } my ($from, $size, $to) = @ARGV; "
    "sysopen(my $in, $from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or exit 2; my @seen = stat($in); "
    "exit 2 unless @seen && -f _ && $seen[7] == $size; "
    "sysopen(my $out, $to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600) or fail($to); my $left = $size; "
    "while ($left > 0) { my $got = sysread($in, my $chunk, $left < 1048576 ? $left : 1048576); exit 2 unless $got; "
    "for (my $at = 0; $at < $got;) { my $put = syswrite($out, $chunk, $got - $at, $at); defined $put or fail($to); "
    "$at += $put; } $left -= $got; } close($out) or fail($to); my @copy = stat($to); "
    "exit 2 unless @copy && $copy[7] == $size; exit 0";

// Bash that copies the file at `from` into `to` as kCopier does, then sets
// SUM to the SHA-512 (Base64) of root's copy, and COPIED to the copier's
// status; SUM stays empty unless the copy is whole. The arguments are shell
// words.
std::string checkedCopy(const std::string& from, const std::string& size, const std::string& to) {
  return "SUM=\"\"; COPIED=0; /usr/bin/perl -e " + shellQuote(kCopier) + " " + from + " " + size + " " + to +
         " || COPIED=$?; if [ \"$COPIED\" = 0 ]; then SUM=\"$(/usr/bin/openssl dgst -sha512 -binary " + to +
         " | /usr/bin/openssl base64 -A || true)\"; fi";
}

// `text` as an extended regular expression that matches it literally.
std::string regexLiteral(std::string_view text) {
  std::string pattern;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace

std::string workFolderPrefix(const InstallTarget& target) { return "." + target.appName + "."; }

std::string newWorkFolderName(const InstallTarget& target) {
  return workFolderPrefix(target) + platform::randomUUIDString();
}

std::string installScriptText(const InstallSource& source, const InstallTarget& target, const InstallUser& user,
                              const ScriptTexts& texts) {
  const std::string& appName = target.appName;
  const std::string& legacyAppName = target.legacyAppName;
  const bool checksSignature = !target.teamId.empty();
  const auto [appFolder, appFileName] = folderAndName(target.installPath);
  const auto [legacyFolder, legacyFileName] = folderAndName(target.legacyInstallPath);
  std::vector<std::string> lines = {
      "#!/bin/bash",
      "set -euo pipefail",
      "umask 022",
      "APP=\"" + target.installPath + "\"",
      "LEGACY_APP=\"" + target.legacyInstallPath + "\"",
      "APP_FOLDER=" + shellQuote(appFolder),
      "APP_FILE=" + shellQuote(appFileName),
      "LEGACY_FOLDER=" + shellQuote(legacyFolder),
      "LEGACY_FILE=" + shellQuote(legacyFileName),
      "WORK_NAME=" + shellQuote(source.workFolderName),
      "WORK_PREFIX=" + shellQuote(workFolderPrefix(target)),
      "ARCHIVE=" + shellQuote(source.archivePath),
      "ARCHIVE_SHA512=" + shellQuote(source.archiveSha512Base64),
      "ARCHIVE_SIZE=" + std::to_string(source.archiveSizeBytes),
      "APP_IN_ARCHIVE=" + shellQuote(source.appNameInArchive),
      "BUNDLE_ID=" + shellQuote(target.bundleId),
  };
  if (checksSignature) lines.push_back("TEAM_ID=" + shellQuote(target.teamId));
  const std::vector<std::string> rest = {
      "USER_ID=" + std::to_string(user.uid),
      "GROUP_ID=" + std::to_string(user.gid),
      "TRASH=" + shellQuote(user.home + "/.Trash"),
      "",
      "# Root trusts nothing the user can change, a path no more than a file: an",
      "# administrator's processes may rename anything in APP_FOLDER, and the user",
      "# owns the home and its Trash. So root works inside a folder of its own in",
      "# APP_FOLDER (the volume of the install path: every move between the two is",
      "# one rename, never a copy), entered once and checked there; from then on",
      "# it names it by no path, only by names relative to it. The archive is",
      "# copied in and checked before any old copy moves. Old copies are held in",
      "# that folder; root never moves anything into the Trash. On any exit, what",
      "# is on disk decides: while the new copy has not left, every held copy goes",
      "# back; once it has, root gives its folder, with the held copies, to the",
      "# user, whose installer moves them into the Trash with the user's own",
      "# rights. When that folder is not where it was made, the output names it.",
      "WORK=\"$APP_FOLDER/$WORK_NAME\"",
      "MADE=\"\"",
      "INSIDE=\"\"",
      "present() { [ -e \"$1\" ] || [ -L \"$1\" ]; }",
      "# The held copy $1 moved into folder $2 under its own name: never onto",
      "# anything that stands there, never through a link there.",
      "move_out() {",
      "  if present \"$2/${1##*/}\"; then return 1; fi",
      "  /bin/mv -n \"$1\" \"$2/\" || true",
      "  ! present \"$1\"",
      "}",
      "holds() { [ -n \"$(/bin/ls -A \"$1\" 2>/dev/null)\" ]; }",
      "# Root's folder, its held copies and what is left in it become the user's;",
      "# root touches nothing in it afterwards. Of a held copy only its own folder",
      "# changes owner, so that the user can move it: never a file, which may be a",
      "# hard link to anything, nor what a link points to.",
      "give_folder() { if [ -d \"$1\" ] && [ ! -L \"$1\" ]; then /usr/sbin/chown -h \"$USER_ID\" \"$1\"; fi; }",
      "# What root made in its folder, all but the held copies.",
      "clear_work() { /bin/rm -rf unpacked new archive.zip members expected found; }",
      "# While the new copy has not left, every held copy goes back where nothing",
      "# stands now.",
      "put_back() {",
      "  if present \"new/$APP_FILE\"; then",
      "    if present \"held/app/$APP_FILE\"; then move_out \"held/app/$APP_FILE\" \"$APP_FOLDER\" || true; fi",
      "    if present \"held/legacy/$LEGACY_FILE\"; then move_out \"held/legacy/$LEGACY_FILE\" \"$LEGACY_FOLDER\" || true; fi",
      "  fi",
      "}",
      "hand_over() {",
      "  clear_work",
      "  give_folder \"held/app/$APP_FILE\"",
      "  give_folder \"held/legacy/$LEGACY_FILE\"",
      "  /usr/sbin/chown \"$USER_ID:$GROUP_ID\" held/app held/legacy held .",
      "}",
      "finish() {",
      "  STATUS=$?",
      "  trap '' HUP INT TERM",
      "  # A standard user cannot remove from APP_FOLDER the folders that earlier",
      "  # runs handed over and the user's installer emptied: root removes those",
      "  # still empty (rmdir removes nothing else, and never through a link).",
      "  /usr/bin/find \"$APP_FOLDER\" -mindepth 1 -maxdepth 1 -name \"$WORK_PREFIX*\" ! -name \"$WORK_NAME\" -type d \\",
      "    -user \"$USER_ID\" -exec /bin/rmdir {} + 2>/dev/null || true",
      "  if [ -z \"$INSIDE\" ]; then",
      "    if [ -n \"$MADE\" ]; then /bin/rmdir \"$WORK\" 2>/dev/null || true; fi",
      "    exit \"$STATUS\"",
      "  fi",
      "  put_back",
      "  if holds held/app || holds held/legacy; then",
      "    hand_over || true",
      "    # getcwd: where root's folder is now, renamed or not. Asked once the",
      "    # folder is the user's, so that a rename while it was root's shows here.",
      "    HERE=\"$(/bin/pwd -P)\"",
      "    if [ \"$STATUS\" != 0 ] || [ \"$HERE\" != \"$WORK\" ] || present \"new/$APP_FILE\"; then",
      "      echo " + shellQuote(texts.oldCopiesKept) + "\"$HERE/held\" >&2",
      "      if [ \"$STATUS\" = 0 ]; then STATUS=1; fi",
      "    fi",
      "  else",
      "    HERE=\"$(/bin/pwd -P)\"",
      "    clear_work || true",
      "    /bin/rm -rf held || true",
      "    cd / || true",
      "    /bin/rmdir \"$HERE\" 2>/dev/null || true",
      "  fi",
      "  exit \"$STATUS\"",
      "}",
      "# Folders of root's that an earlier run left beside the install path (it",
      "# was ended by SIGKILL, which no trap sees): only real folders, named as",
      "# this script names its own, root's and 0700, each entered and checked",
      "# there. What that run held goes back as finish puts it back (while its",
      "# new copy had not left, where nothing stands now); a folder that still",
      "# holds a copy then is handed to the user as below and named,",
      "# and the user's installer moves what it holds into the Trash; the rest of",
      "# the folder goes. Run in a subshell each: its cd stays there.",
      "APP_FOLDER_REAL=\"$(cd -P \"$APP_FOLDER\" && /bin/pwd -P)\"",
      "recover() {",
      "  EARLIER_ID=${1#\"$WORK_PREFIX\"}",
      // Split where "??-" and "??)" would draw the compiler's trigraph warning.
      "  case \"$EARLIER_ID\" in ????????" "-????" "-????" "-????" "-????????????" ") ;; *) return 0 ;; esac",
      "  case \"$EARLIER_ID\" in *[!0-9A-F-]*) return 0 ;; esac",
      "  cd \"$APP_FOLDER/$1\" || return 0",
      "  if [ \"$(/bin/pwd -P)\" != \"$APP_FOLDER_REAL/$1\" ] ||",
      "    [ -z \"$(/usr/bin/find . -prune -type d -user 0 -perm 700)\" ]; then return 0; fi",
      "  put_back",
      "  if holds held/app || holds held/legacy; then",
      "    hand_over",
      "    echo " + shellQuote(texts.oldCopiesKept) + "\"$APP_FOLDER_REAL/$1/held\" >&2",
      "  else",
      "    clear_work",
      "    /bin/rm -rf held",
      "    cd /",
      "    /bin/rmdir \"$APP_FOLDER_REAL/$1\" 2>/dev/null || true",
      "  fi",
      "}",
      "for EARLIER in \"$APP_FOLDER/$WORK_PREFIX\"*; do",
      "  if [ -d \"$EARLIER\" ] && [ ! -L \"$EARLIER\" ]; then (recover \"${EARLIER##*/}\") || true; fi",
      "done",
      "",
      "trap finish EXIT",
      "trap 'exit 129' HUP",
      "trap 'exit 130' INT",
      "trap 'exit 143' TERM",
      "# mkdir makes the folder or fails: it never takes over what stands at the",
      "# name, a link included.",
      "/bin/mkdir -m 700 \"$WORK\"",
      "MADE=1",
      "cd \"$WORK\"",
      "# `.` must be the folder just made: at the very path that was made (a link",
      "# swapped in leads elsewhere, which getcwd names), root's, 0700 and empty.",
      "if [ \"$(/bin/pwd -P)\" != \"$APP_FOLDER_REAL/$WORK_NAME\" ] ||",
      "  [ -z \"$(/usr/bin/find . -prune -type d -user 0 -perm 700)\" ] || [ -n \"$(/bin/ls -A .)\" ]; then",
      "  " + complaint(texts.workFolderReplaced),
      "  exit 1",
      "fi",
      "# getcwd, never bash's own pwd -P, which resolves the path it was given.",
      "WORK=\"$(/bin/pwd -P)\"",
      "INSIDE=1",
      "",
      "# The archive is read once, through what was opened: a regular file of the",
      "# downloaded size (never a FIFO, a device or a link, and nothing that can",
      "# keep root waiting), at most that many bytes; root's copy is what is",
      "# hashed. A copy that cannot be written (a full disk) stops here, with why.",
      checkedCopy("\"$ARCHIVE\"", "\"$ARCHIVE_SIZE\"", "archive.zip"),
      "if [ \"$COPIED\" = 1 ]; then exit 1; fi",
      "if [ \"$SUM\" != \"$ARCHIVE_SHA512\" ]; then",
      "  " + complaint(texts.archiveChanged),
      "  exit 1",
      "fi",
      "/usr/bin/ditto -x -k archive.zip unpacked",
      "# What was unpacked must be the archive's member list exactly (a folder a",
      "# member's path implies counts), whatever the unpacking tool did: walked",
      "# with find -P, which never goes through a link, so that a path reached",
      "# only through one, or written elsewhere through one, is missing here; and",
      "# no name with a line feed, which would read as two lines. Members under",
      "# __MACOSX/ (metadata the tool skips, or keeps as extended attributes)",
      "# count on neither side, there or not.",
      "MEMBERS=0",
      "/usr/bin/zipinfo -1 archive.zip >members || MEMBERS=$?",
      "/usr/bin/awk '$0 ~ /^__MACOSX(\\/|$)/ { next } { sub(/\\/$/, \"\"); n = split($0, part, \"/\"); path = part[1]; print path; "
      "for (i = 2; i <= n; i++) { path = path \"/\" part[i]; print path } }' members | LC_ALL=C /usr/bin/sort -u >expected",
      "{ (cd unpacked && /usr/bin/find -P . ! -path . -print) | /usr/bin/sed 's|^\\./||' | /usr/bin/sed -E '/^__MACOSX(\\/|$)/d' | LC_ALL=C /usr/bin/sort -u >found; } || true",
      "if [ \"$MEMBERS\" -gt 1 ] || [ ! -s expected ] || ! /usr/bin/cmp -s expected found ||",
      "  [ -n \"$(cd unpacked && /usr/bin/find -P . -name '*",
      "*' -print)\" ]; then",
      "  " + complaint(texts.unsafeMemberPath),
      "  exit 1",
      "fi",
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
  if (checksSignature) {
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
  // A process of the app: its executable's full path comes first on its
  // command line (a `tail -f` of the executable, say, is none).
  const std::string appPattern = shellQuote("^" + regexLiteral(target.installPath) + "/Contents/MacOS/");
  const std::string legacyPattern = shellQuote("^" + regexLiteral(target.legacyInstallPath) + "/Contents/MacOS/");
  // The quit request as AppleScript reads it, inside single quotes for bash:
  // sent without waiting for the app's answer, which may take minutes (a
  // document that asks to be saved), so that the wait below is root's own.
  const auto quitIfRunning = [](const std::string& name) {
    return shellQuote("if application \"" + name + "\" is running then\nignoring application responses\ntell application \"" +
                      name + "\" to quit\nend ignoring\nend if");
  };
  const std::vector<std::string> tail = {
      "# The new copy is made ready while no one else can reach it: under the",
      "# install path's last name, owned by the user (as a copy the user unpacked",
      "# would be, so that the app can later replace itself without a password),",
      "# whatever modes the archive gave it: nothing writable by the group or",
      "# others, no access control list, no set-user-ID or set-group-ID bit, no",
      "# quarantine. Links are changed, never followed (find -P walks without",
      "# following one, and a link is never handed to chmod).",
      "/bin/mkdir new held held/app held/legacy",
      "/bin/mv \"$NEW\" \"new/$APP_FILE\"",
      "/usr/sbin/chown -R -h \"$USER_ID:$GROUP_ID\" \"new/$APP_FILE\"",
      "/usr/bin/find -P \"new/$APP_FILE\" ! -type l -exec /bin/chmod go-w,ug-s {} +",
      "/usr/bin/find -P \"new/$APP_FILE\" ! -type l -exec /bin/chmod -N {} +",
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
      "# Asked as the user, in the user's session, and only of an app that runs: a",
      "# request to one that does not would start it.",
      "/bin/launchctl asuser \"$USER_ID\" /usr/bin/sudo -u \"#$USER_ID\" /usr/bin/osascript -e " +
          quitIfRunning(appName) + " >/dev/null 2>&1 || true",
      "/bin/launchctl asuser \"$USER_ID\" /usr/bin/sudo -u \"#$USER_ID\" /usr/bin/osascript -e " +
          quitIfRunning(legacyAppName) + " >/dev/null 2>&1 || true",
      "# Waits until no process of the user's runs from either copy, polled every",
      "# 0.1 s, and never past a deadline on the clock: $SECONDS counts whole",
      "# seconds, so the wait ends between $1 - 1 and $1 seconds after it began,",
      "# however many processes there are to look through.",
      "old_app_runs() {",
      "  /usr/bin/pgrep -U \"$USER_ID\" -f " + appPattern + " >/dev/null 2>&1 ||",
      "    /usr/bin/pgrep -U \"$USER_ID\" -f " + legacyPattern + " >/dev/null 2>&1",
      "}",
      "wait_for_old_app() {",
      "  UNTIL=$((SECONDS + $1))",
      "  while [ \"$SECONDS\" -lt \"$UNTIL\" ] && old_app_runs; do sleep 0.1; done",
      "}",
      "wait_for_old_app 3",
      "/usr/bin/pkill -U \"$USER_ID\" -f " + appPattern + " >/dev/null 2>&1 || true",
      "/usr/bin/pkill -U \"$USER_ID\" -f " + legacyPattern + " >/dev/null 2>&1 || true",
      "wait_for_old_app 2",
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
  };
  lines.insert(lines.end(), tail.begin(), tail.end());
  std::string text;
  for (const auto& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

std::string privilegedRunCommand(const std::string& installScriptPath, const std::string& installScriptSha512Base64,
                                 std::int64_t installScriptSizeBytes, const ScriptTexts& texts) {
  // The file in the stage folder can change at any moment, also while the
  // administrator prompt is up and while bash reads it: root copies it into a
  // folder of its own and runs the copy only when it is the script that was
  // written. It opens $1 without following a link and without waiting (a
  // FIFO opens at once) and checks what it opened, not the path: a regular
  // file of the script's length ($3), of which it takes no more; a copy that
  // cannot be written stops with its reason. Both shells start with an empty
  // environment (PATH alone) and read no startup file, so that nothing the
  // user's environment holds (BASH_ENV, SHELLOPTS with PS4, ...) runs as
  // root, whatever osascript passes on; and with umask 022, whatever the
  // user's was.
  const std::string bootstrap =
      "set -euo pipefail; umask 022; DIR=\"$(/usr/bin/mktemp -d /tmp/morvane-install.XXXXXX)\"; " +
      checkedCopy("\"$1\"", "\"$3\"", "\"$DIR/install.sh\"") +
      "; "
      "STATUS=0; "
      "if [ \"$COPIED\" = 1 ]; then STATUS=1; "
      "elif [ \"$SUM\" = \"$2\" ]; then /bin/bash --noprofile --norc \"$DIR/install.sh\" || STATUS=$?; "
      "else " + complaint(texts.scriptChanged) + "; STATUS=1; fi; "
      "/bin/rm -rf \"$DIR\"; exit \"$STATUS\"";
  const std::string shellCommand = std::string("/usr/bin/env -i ") + kPrivilegedPath +
                                   " /bin/bash --noprofile --norc -c " + shellQuote(bootstrap) +
                                   " morvane-install " + shellQuote(installScriptPath) + " " +
                                   shellQuote(installScriptSha512Base64) + " " +
                                   std::to_string(installScriptSizeBytes);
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
