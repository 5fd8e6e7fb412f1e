#!/usr/bin/env bash
# The ditto stand-in: zip extraction that keeps modes, links and times and
# never writes outside its destination, and bundle copies.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fixtures=$here/fixtures
ditto=$tools/ditto

# A bundle with the properties to keep.
src=$scratch/src/MORVANE.app
mkdir -p "$src/Contents/MacOS" "$src/Contents/Resources"
printf '#!/bin/sh\necho hi\n' >"$src/Contents/MacOS/MORVANE"
printf '<plist/>\n' >"$src/Contents/Info.plist"
printf 'v\n' >"$src/Contents/Resources/version.txt"
ln -s ../Info.plist "$src/Contents/Resources/info-link"
chmod 0755 "$src/Contents/MacOS/MORVANE"
chmod 0640 "$src/Contents/Info.plist"
chmod 0750 "$src/Contents/Resources"
touch -h -d '2021-03-04 05:06:07' "$src/Contents/Resources/version.txt" "$src/Contents/MacOS/MORVANE"
(cd "$scratch/src" && zip -q -r -y "$scratch/app.zip" MORVANE.app)

# Compares what the copy must have kept; $1 names the case.
expect_same_tree() {
  local what=$1 copy=$2
  local rel
  for rel in Contents/MacOS/MORVANE Contents/Info.plist Contents/Resources; do
    expect_eq "$what: mode of $rel" "$(stat -c %a "$src/$rel")" "$(stat -c %a "$copy/$rel" 2>&1)"
  done
  for rel in Contents/MacOS/MORVANE Contents/Resources/version.txt; do
    expect_eq "$what: mtime of $rel" "$(stat -c %Y "$src/$rel")" "$(stat -c %Y "$copy/$rel" 2>&1)"
    expect_eq "$what: content of $rel" "$(cat "$src/$rel")" "$(cat "$copy/$rel" 2>&1)"
  done
  expect_eq "$what: symbolic link kept" "../Info.plist" "$(readlink "$copy/Contents/Resources/info-link" 2>&1)"
}

# --- extraction into a folder that does not exist yet
status=0
"$ditto" -x -k "$scratch/app.zip" "$scratch/out/new" || status=$?
expect_eq "extract: status" 0 "$status"
expect_same_tree "extract" "$scratch/out/new/MORVANE.app"

# --- quarantine on the archive spreads to its contents, unless --noqtn
setfattr -n user.com.apple.quarantine -v "0083;1;test;" "$scratch/app.zip"
"$ditto" -x -k "$scratch/app.zip" "$scratch/out/qtn"
expect_eq "quarantine spreads" "0083;1;test;" \
  "$(getfattr --absolute-names --only-values -n user.com.apple.quarantine "$scratch/out/qtn/MORVANE.app/Contents/MacOS/MORVANE" 2>&1)"
"$ditto" --noqtn -x -k "$scratch/app.zip" "$scratch/out/noqtn"
if getfattr --absolute-names -n user.com.apple.quarantine "$scratch/out/noqtn/MORVANE.app/Contents/MacOS/MORVANE" >/dev/null 2>&1; then
  fail "--noqtn: the extracted file carries quarantine"
fi

# --- archives that reach outside the destination: refused, nothing escapes
rm -f /tmp/morvane-sandbox-escaped-absolute.txt
for zip in slip-dotdot slip-nested-dotdot slip-absolute slip-symlink; do
  box=$scratch/$zip
  mkdir -p "$box/dest"
  status=0
  "$ditto" -x -k "$fixtures/$zip.zip" "$box/dest" 2>"$scratch/err" || status=$?
  [ "$status" -ne 0 ] || fail "$zip: extraction succeeded"
  expect_contains "$zip: message names the archive" "$zip.zip" "$(cat "$scratch/err")"
  escaped=$(find "$box" -path "$box/dest" -prune -o -type f -print)
  expect_eq "$zip: nothing written beside the destination" "" "$escaped"
done
[ ! -e /tmp/morvane-sandbox-escaped-absolute.txt ] || fail "slip-absolute: wrote /tmp/morvane-sandbox-escaped-absolute.txt"
# A backslash in a name: refused (the permissive setting, which the fault rows
# use, reads it as a folder separator).
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1], "w").writestr("a\\..\\b.txt", "x")' "$scratch/backslash.zip"
status=0
"$ditto" -x -k "$scratch/backslash.zip" "$scratch/backslash" 2>"$scratch/err" || status=$?
expect_eq "backslash: status" 1 "$status"
expect_contains "backslash: message" "backslash" "$(cat "$scratch/err")"

# --- what is not a zip archive
: >"$scratch/empty.zip"
printf 'plain text\n' >"$scratch/text.zip"
tar -czf "$scratch/tar.zip" -C "$scratch/src" MORVANE.app
head -c 300 "$scratch/app.zip" >"$scratch/truncated.zip"
for bad in empty text tar truncated missing; do
  status=0
  "$ditto" -x -k "$scratch/$bad.zip" "$scratch/bad-$bad" 2>/dev/null || status=$?
  expect_eq "$bad archive: status" 1 "$status"
done

# --- a held extraction: done at once, but the tool ends only once the path is there
hold=$scratch/unpack-go
MORVANE_UNPACK_HOLD=$hold "$ditto" -x -k "$scratch/app.zip" "$scratch/out/held" &
held=$!
for _ in $(seq 100); do [ -f "$scratch/out/held/MORVANE.app/Contents/Info.plist" ] && break; sleep 0.05; done
sleep 0.3
kill -0 "$held" 2>/dev/null || fail "held: ditto ended before the hold's path existed"
expect_eq "held: extracted while held" yes "$([ -f "$scratch/out/held/MORVANE.app/Contents/Info.plist" ] && echo yes)"
touch "$hold"
status=0
wait "$held" || status=$?
expect_eq "held: status once let go" 0 "$status"

# --- refused forms
for args in "-c -k $scratch/src $scratch/x.zip" "-x $scratch/app.zip $scratch/y" "-x -k $scratch/app.zip" "-V $scratch/src $scratch/z"; do
  status=0
  # shellcheck disable=SC2086
  "$ditto" $args 2>/dev/null || status=$?
  expect_eq "refused: ditto $args" 1 "$status"
done

# --- copying a bundle keeps modes, links, times and extended attributes
setfattr -n user.com.apple.quarantine -v "0083;2;copy;" "$src/Contents/MacOS/MORVANE"
setfattr -n user.morvane.note -v kept "$src/Contents/Resources"
status=0
"$ditto" "$src" "$scratch/copy/MORVANE.app" || status=$?
expect_eq "copy: status" 0 "$status"
expect_same_tree "copy" "$scratch/copy/MORVANE.app"
expect_eq "copy: attribute on a file" "0083;2;copy;" \
  "$(getfattr --absolute-names --only-values -n user.com.apple.quarantine "$scratch/copy/MORVANE.app/Contents/MacOS/MORVANE" 2>&1)"
expect_eq "copy: attribute on a folder" "kept" \
  "$(getfattr --absolute-names --only-values -n user.morvane.note "$scratch/copy/MORVANE.app/Contents/Resources" 2>&1)"
# Into an existing folder the contents merge, as the install script relies on.
mkdir -p "$scratch/merge"
printf 'old\n' >"$scratch/merge/stale.txt"
"$ditto" "$src" "$scratch/merge"
expect_eq "copy into an existing folder" "yes yes" \
  "$([ -f "$scratch/merge/stale.txt" ] && echo yes) $([ -x "$scratch/merge/Contents/MacOS/MORVANE" ] && echo yes)"
status=0
"$ditto" "$scratch/no-such" "$scratch/nothing" 2>/dev/null || status=$?
expect_eq "copy of a missing source: status" 1 "$status"
finish
