#!/usr/bin/env bash
# The xattr stand-in: macOS names on Linux's user attributes.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
xattr=$tools/xattr
tree=$scratch/MORVANE.app
mkdir -p "$tree/Contents/MacOS"
printf 'x\n' >"$tree/Contents/MacOS/MORVANE"
ln -s MacOS "$tree/Contents/link"
find "$tree" ! -type l -exec setfattr -n user.com.apple.quarantine -v "0083;1;t;" {} +
setfattr -n user.morvane.other -v stays "$tree/Contents/MacOS/MORVANE"

expect_eq "-p prints the value" "0083;1;t;" "$("$xattr" -p com.apple.quarantine "$tree/Contents/MacOS/MORVANE")"
status=0
"$xattr" -dr com.apple.quarantine "$tree" || status=$?
expect_eq "-dr: status" 0 "$status"
left=$(getfattr --absolute-names -R -h -n user.com.apple.quarantine "$tree" 2>/dev/null | grep -c '^# file' || true)
expect_eq "-dr: no quarantine left below the bundle" 0 "$left"
expect_eq "-dr: other attributes stay" stays \
  "$(getfattr --absolute-names --only-values -n user.morvane.other "$tree/Contents/MacOS/MORVANE")"
status=0
"$xattr" -dr com.apple.quarantine "$tree" || status=$?
expect_eq "-dr on a tree without the attribute: status" 0 "$status"
status=0
"$xattr" -d com.apple.quarantine "$tree/Contents/MacOS/MORVANE" 2>"$scratch/err" || status=$?
expect_eq "-d of a missing attribute: status" 1 "$status"
expect_contains "-d of a missing attribute: message" "No such xattr: com.apple.quarantine" "$(cat "$scratch/err")"
status=0
"$xattr" -dr com.apple.quarantine "$scratch/no-such" 2>/dev/null || status=$?
expect_eq "-dr of a missing path: status" 1 "$status"
status=0
"$xattr" -c "$tree" 2>/dev/null || status=$?
expect_eq "an unsupported option is refused" 2 "$status"
finish
