#!/usr/bin/env bash
# Runs inside the sandbox (see install_script_term_test.sh).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
helper=$3 messages=$4
version_of() { /usr/libexec/PlistBuddy -c "Print :CFBundleShortVersionString" "$1/Contents/Info.plist" 2>/dev/null; }
# Copies of version $1 in place, in the Trash or in a kept folder of root's.
copies_of() {
  local found=0 bundle
  for bundle in "$2" "$HOME"/.Trash/* /Applications/.*/held/*/*; do
    { [ -e "$bundle" ] || [ -L "$bundle" ]; } || continue
    [ "$(version_of "$bundle")" = "$1" ] && found=$((found + 1))
  done
  echo "$found"
}

download=$(mktemp -d /tmp/morvane-installer-XXXXXX)
tree=$(mktemp -d /tmp/tree-XXXXXX)
"$repo/sandbox/make-app" --run-seconds 0 "$tree/MORVANE.app" 2.0.0 >/dev/null
(cd "$tree" && zip -qry "$download/MORVANE-2.0.0-mac.zip" .)
archive=$download/MORVANE-2.0.0-mac.zip
digest=$(openssl dgst -sha512 -binary "$archive" | base64 -w0)
stage=$(mktemp -d /tmp/morvane-stage-XXXXXX)
kept_text=$("$messages" oldCopiesKept)
[ -n "$kept_text" ] || fail "no text oldCopiesKept from $messages"
# A script of its own for each run, as the installer writes one per install
# (root's folder has a fresh name each time).
new_script() {
  "$helper" script "$archive" "$digest" MORVANE.app >"$stage/install.sh"
  command=$("$helper" command "$stage/install.sh")
  work_name=$(sed -n "s/^WORK_NAME='\\(.*\\)'\$/\\1/p" "$stage/install.sh")
}
fresh_old_copies() {
  rm -rf /Applications/MORVANE.app "/Applications/Morvane Desktop.app" /Applications/.MORVANE.* "$HOME"/.Trash/*
  "$repo/sandbox/make-app" --run-seconds 0 /Applications/MORVANE.app 1.0.0 >/dev/null
  "$repo/sandbox/make-app" --run-seconds 0 "/Applications/Morvane Desktop.app" 0.9.0 >/dev/null
}

# A whole run: how many moves root's script makes.
echo 0 >/tmp/mv-term-at
echo 0 >/tmp/mv-count
fresh_old_copies
new_script
/usr/bin/osascript -e "$command" >/dev/null 2>&1 || fail "the run without a signal failed"
"$helper" retire >/dev/null || fail "the held copies of the whole run did not reach the Trash"
moves=$(cat /tmp/mv-count)
expect_eq "moves of a whole run" 4 "$moves"

for at in $(seq 1 "$moves"); do
  fresh_old_copies
  new_script
  echo 0 >/tmp/mv-count
  echo "$at" >/tmp/mv-term-at
  status=0
  output=$(/usr/bin/osascript -e "$command" 2>&1) || status=$?
  echo "--- SIGTERM after move $at: status $status: $(echo "$output" | tail -n 1)"
  expect_eq "move $at: the script ended by the signal" 1 "$status"
  expect_eq "move $at: the old copy once" 1 "$(copies_of 1.0.0 /Applications/MORVANE.app)"
  expect_eq "move $at: the legacy copy once" 1 "$(copies_of 0.9.0 "/Applications/Morvane Desktop.app")"
  expect_eq "move $at: nothing in the Trash (root moves nothing there)" "" "$(ls -A "$HOME/.Trash")"
  case "$(version_of /Applications/MORVANE.app)" in
    2.0.0)
      diff -r --no-dereference "$tree/MORVANE.app" /Applications/MORVANE.app >/dev/null || fail "move $at: half a new copy"
      # Kept in root's folder, which is now the user's, and named.
      expect_contains "move $at: the kept copies named" "$kept_text/Applications/$work_name/held" "$output"
      expect_eq "move $at: root's folder handed to the user" "$(id -u)" "$(stat -c %u "/Applications/$work_name")"
      expect_eq "move $at: nothing of root's left in its folder" held "$(ls -A "/Applications/$work_name")" ;;
    1.0.0)
      expect_eq "move $at: the legacy copy back in place" 0.9.0 "$(version_of "/Applications/Morvane Desktop.app")"
      expect_eq "move $at: root's folder removed" "" "$(ls -A /Applications | grep -v -e '^MORVANE\.app$' -e '^Morvane Desktop\.app$' || true)" ;;
    *) fail "move $at: neither copy at the install path" ;;
  esac
done
finish
