#!/usr/bin/env bash
# Runs inside the sandbox (see install_script_test.sh).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
helper=$3 messages=$4
answer=/etc/morvane-sandbox/admin-answer
runs=/var/log/morvane-sandbox/app-runs.log
quits=/var/log/morvane-sandbox/quit.log
version_of() { /usr/libexec/PlistBuddy -c "Print :CFBundleShortVersionString" "$1/Contents/Info.plist" 2>&1; }

# Downloaded and staged as the installer does: the archive in its private
# folder (here with an app whose name holds a quote, as a zip may bring),
# quarantined, unpacked into a stage folder, and install.sh beside it.
download=$(mktemp -d /tmp/morvane-installer-XXXXXX)
tree=$(mktemp -d /tmp/tree-XXXXXX)
"$repo/sandbox/make-app" --quarantine --run-seconds 600 --executable MORVANE "$tree/MORVANE's.app" 2.0.0
(cd "$tree" && zip -qry "$download/MORVANE-2.0.0-mac.zip" .)
archive=$download/MORVANE-2.0.0-mac.zip
digest=$(openssl dgst -sha512 -binary "$archive" | base64 -w0)
stage=$(mktemp -d /tmp/morvane-stage-XXXXXX)
/usr/bin/ditto -x -k "$archive" "$stage"
staged="$stage/MORVANE's.app"
"$helper" script "$archive" "$digest" "MORVANE's.app" >"$stage/install.sh"
chmod 0755 "$stage/install.sh"
command=$("$helper" command "$stage/install.sh")
work_name=$(sed -n "s/^WORK_NAME='\(.*\)'\$/\1/p" "$stage/install.sh")
[[ "$work_name" =~ ^\.MORVANE\.[0-9A-F-]{36}$ ]] || fail "root's folder name [$work_name]"
# The legacy copy runs, as the user, as an app the user opened does.
"/Applications/Morvane Desktop.app/Contents/MacOS/Morvane Desktop" &
for _ in $(seq 100); do grep -q '^started 0\.9\.0 ' "$runs" 2>/dev/null && break; sleep 0.1; done

# --- refused: nothing changes
status=0
output=$(/usr/bin/osascript -e "$command" 2>&1) || status=$?
expect_eq "refused: status" 1 "$status"
expect_contains "refused: message" "User canceled. (-128)" "$output"
expect_eq "refused: old copy stays" 1.0.0 "$(version_of /Applications/MORVANE.app)"
expect_eq "refused: Trash stays empty" "" "$(ls -A "$HOME/.Trash")"

echo allow >"$answer"

# --- allowed, but the archive is not the one that was checked: both old
# copies stay where they are, nothing reaches the Trash, no private folder is
# left behind, and nothing of the running apps was touched
"$helper" script "$archive" "$(printf 'another archive' | openssl dgst -sha512 -binary | base64 -w0)" \
  "MORVANE's.app" >"$stage/broken.sh"
status=0
output=$(/usr/bin/osascript -e "$("$helper" command "$stage/broken.sh")" 2>&1) || status=$?
expect_eq "changed archive: status" 1 "$status"
archive_changed=$("$messages" archiveChanged)
[ -n "$archive_changed" ] || fail "no text archiveChanged from $messages"
expect_contains "changed archive: the script's message" "$archive_changed" "$output"
expect_eq "changed archive: old copy stays" 1.0.0 "$(version_of /Applications/MORVANE.app)"
expect_eq "changed archive: legacy copy stays" 0.9.0 "$(version_of "/Applications/Morvane Desktop.app")"
expect_eq "changed archive: Trash stays empty" "" "$(ls -A "$HOME/.Trash")"
expect_eq "changed archive: nothing else in /Applications" $'MORVANE.app\nMorvane Desktop.app' "$(ls -A /Applications)"
expect_eq "changed archive: the legacy app still runs" 0 "$(grep -c '^quit 0\.9\.0 ' "$runs" 2>/dev/null || true)"

# --- allowed: the whole script, then the installer's part, as the user
status=0
output=$(/usr/bin/osascript -e "$command" 2>&1) || status=$?
expect_eq "install: status (output: $output)" 0 "$status"
# Root gave its folder, with the old copies it held, to the user, and wrote
# nothing into the Trash.
expect_eq "root wrote nothing into the Trash" "" "$(ls -A "$HOME/.Trash")"
expect_eq "root's folder is the user's" "$(id -u) 700" "$(stat -c '%u %a' "/Applications/$work_name")"
expect_eq "the held copies, the user's to move" "$(id -u) $(id -u)" \
  "$(stat -c %u "/Applications/$work_name/held/app/MORVANE.app" "/Applications/$work_name/held/legacy/Morvane Desktop.app" | tr '\n' ' ' | sed 's/ $//')"
"$helper" retire || fail "the held copies did not go to the Trash"

expect_eq "new copy in place" 2.0.0 "$(version_of /Applications/MORVANE.app)"
expect_eq "legacy copy gone from /Applications" no "$([ -e "/Applications/Morvane Desktop.app" ] && echo yes || echo no)"
expect_eq "only the new copy in /Applications (no private folder left)" MORVANE.app "$(ls -A /Applications)"
expect_eq "the staged copy stays" 2.0.0 "$(version_of "$staged")"
expect_eq "the new copy is the user's, every file of it" "" "$(find /Applications/MORVANE.app ! -user "$(id -u)" | head -n 3)"
expect_eq "the new copy's executable keeps its mode" 755 "$(stat -c %a /Applications/MORVANE.app/Contents/MacOS/MORVANE)"
expect_eq "no folder of root's left in /tmp" "" "$(ls -d /tmp/morvane-install.* 2>/dev/null || true)"
shopt -s nullglob
current_backups=("$HOME"/.Trash/MORVANE.*.app)
legacy_backups=("$HOME/.Trash/Morvane Desktop."*.app)
expect_eq "one backup of the current copy" 1 "${#current_backups[@]}"
expect_eq "one backup of the legacy copy" 1 "${#legacy_backups[@]}"
[[ "$(basename "${current_backups[0]:-}")" =~ ^MORVANE\.[0-9]{14}\.app$ ]] ||
  fail "backup name [${current_backups[0]:-}]"
[[ "$(basename "${legacy_backups[0]:-}")" =~ ^Morvane\ Desktop\.[0-9]{14}\.app$ ]] ||
  fail "legacy backup name [${legacy_backups[0]:-}]"
expect_eq "backup holds the old copy" 1.0.0 "$(version_of "${current_backups[0]:-none}")"
expect_eq "legacy backup holds the legacy copy" 0.9.0 "$(version_of "${legacy_backups[0]:-none}")"
[ -x /Applications/MORVANE.app/Contents/MacOS/MORVANE ] || fail "the copied executable is not executable"
expect_eq "copied link kept" version.txt "$(readlink /Applications/MORVANE.app/Contents/Resources/current-version)"

quarantined=$(getfattr --absolute-names -R -h -n user.com.apple.quarantine /Applications/MORVANE.app 2>/dev/null | grep -c '^# file' || true)
expect_eq "no quarantine left in the installed copy" 0 "$quarantined"

# Root opens nothing: the installer opens the new copy, as the user, afterwards.
expect_eq "nothing opened by root's script" "" "$(cat /var/log/morvane-sandbox/open.log)"
expect_eq "root's folder beside the install path is gone" "" "$(ls -A /Applications | grep -v '^MORVANE\.app$' || true)"
# The running legacy copy was asked to quit, by the user; the current one,
# which did not run, was not asked (a request would have started it).
expect_eq "the running legacy app was quit" 1 "$(grep -c '^quit 0\.9\.0 ' "$runs" 2>/dev/null || true)"
expect_eq "the quit requests, as whom and with what outcome" \
  "$(printf '%s\tMORVANE\tnot running\n%s\tMorvane Desktop\tquit' "$(id -u)" "$(id -u)")" "$(cat "$quits")"
finish
