#!/usr/bin/env bash
# Runs inside the sandbox (see install_script_test.sh).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
helper=$3
answer=/etc/morvane-sandbox/admin-answer
runs=/var/log/morvane-sandbox/app-runs.log
version_of() { /usr/libexec/PlistBuddy -c "Print :CFBundleShortVersionString" "$1/Contents/Info.plist" 2>&1; }

# Staged as the installer stages: a fresh folder, the unpacked app (here with
# a quote in its name, as a zip may bring), quarantined, and install.sh.
stage=$(mktemp -d /tmp/morvane-stage-XXXXXX)
staged="$stage/MORVANE's.app"
"$repo/sandbox/make-app" --quarantine --run-seconds 600 --executable MORVANE "$staged" 2.0.0
"$helper" script "$staged" >"$stage/install.sh"
chmod 0755 "$stage/install.sh"
command=$("$helper" command "$stage/install.sh")

# --- refused: nothing changes
status=0
output=$(/usr/bin/osascript -e "$command" 2>&1) || status=$?
expect_eq "refused: status" 1 "$status"
expect_contains "refused: message" "User canceled. (-128)" "$output"
expect_eq "refused: old copy stays" 1.0.0 "$(version_of /Applications/MORVANE.app)"
expect_eq "refused: Trash stays empty" "" "$(ls -A "$HOME/.Trash")"

echo allow >"$answer"

# --- allowed, but the copy fails (nothing to copy): both old copies stay where
# they are, nothing reaches the Trash and no private folder is left behind
"$helper" script "$stage/missing.app" >"$stage/broken.sh"
status=0
output=$(/usr/bin/osascript -e "$("$helper" command "$stage/broken.sh")" 2>&1) || status=$?
expect_eq "failed copy: status" 1 "$status"
expect_contains "failed copy: ditto's message" "ditto: $stage/missing.app: No such file or directory" "$output"
expect_eq "failed copy: old copy stays" 1.0.0 "$(version_of /Applications/MORVANE.app)"
expect_eq "failed copy: legacy copy stays" 0.9.0 "$(version_of "/Applications/Morvane Desktop.app")"
expect_eq "failed copy: Trash stays empty" "" "$(ls -A "$HOME/.Trash")"
expect_eq "failed copy: nothing else in /Applications" $'MORVANE.app\nMorvane Desktop.app' "$(ls -A /Applications)"
# That run quit the legacy app; start it again for the run below.
"/Applications/Morvane Desktop.app/Contents/MacOS/Morvane Desktop" >/dev/null 2>&1 &
# It must be up before the script asks it to quit, or that request finds nobody.
for _ in $(seq 100); do
  [ "$(grep -c '^started 0\.9\.0 ' "$runs" 2>/dev/null || true)" -ge 2 ] && break
  sleep 0.1
done
expect_eq "the legacy app started again" 2 "$(grep -c '^started 0\.9\.0 ' "$runs" 2>/dev/null || true)"

# --- allowed: the whole script
status=0
output=$(/usr/bin/osascript -e "$command" 2>&1) || status=$?
expect_eq "install: status (output: $output)" 0 "$status"

expect_eq "new copy in place" 2.0.0 "$(version_of /Applications/MORVANE.app)"
expect_eq "legacy copy gone from /Applications" no "$([ -e "/Applications/Morvane Desktop.app" ] && echo yes || echo no)"
expect_eq "only the new copy in /Applications (no private folder left)" MORVANE.app "$(ls -A /Applications)"
expect_eq "the staged copy stays" 2.0.0 "$(version_of "$staged")"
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
[ -n "$(getfattr --absolute-names --only-values -n user.com.apple.quarantine "$staged/Contents/MacOS/MORVANE" 2>/dev/null)" ] ||
  fail "the staged copy lost its quarantine (the check above proves nothing)"

expect_eq "opened once" 1 "$(grep -c $'\t/Applications/MORVANE.app\t' /var/log/morvane-sandbox/open.log 2>/dev/null || true)"
# The running legacy copy was asked to quit (the script waits 2 s after asking),
# by each of the two runs.
expect_eq "the running legacy app was quit by each run" 2 "$(grep -c '^quit 0\.9\.0 ' "$runs" 2>/dev/null || true)"
finish
