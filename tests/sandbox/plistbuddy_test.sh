#!/usr/bin/env bash
# The PlistBuddy stand-in on XML and binary property lists.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
fixtures=$here/fixtures
printf 'not a property list' >"$scratch/garbage.plist"

# file | command | status | stdout (successes) or a piece of stderr (failures)
cases=(
  "info-xml.plist|Print :CFBundleIdentifier|0|com.morvane.desktop"
  "info-binary.plist|Print :CFBundleIdentifier|0|com.morvane.desktop"
  "info-xml.plist|Print :CFBundleShortVersionString|0|2.5.1"
  "info-binary.plist|Print :CFBundleShortVersionString|0|2.5.1"
  "info-binary.plist|Print :CFBundleName|0|MORVANE 桌面"
  "info-xml.plist|Print :LSMinimumSystemVersion|0|11"
  "info-binary.plist|Print :LSUIElement|0|true"
  "info-xml.plist|Print :Nested:Inner|0|deep"
  "info-binary.plist|Print :Nested:List:1|0|one"
  "info-xml.plist|Print :CFBundleVersion|1|Print: Entry, \":CFBundleVersion\", Does Not Exist"
  "info-binary.plist|Print :CFBundleVersion|1|Print: Entry, \":CFBundleVersion\", Does Not Exist"
  "info-xml.plist|Print :Nested:Missing|1|Does Not Exist"
  "info-xml.plist|Print :Nested:List:2|1|Does Not Exist"
  "no-such.plist|Print :CFBundleIdentifier|1|File Doesn't Exist"
  "GARBAGE|Print :CFBundleIdentifier|1|Error Reading File"
  "info-xml.plist|Set :CFBundleIdentifier x|1|Unrecognized Command"
)
for row in "${cases[@]}"; do
  IFS='|' read -r file command want_status want_text <<<"$row"
  path=$fixtures/$file
  [ "$file" = GARBAGE ] && path=$scratch/garbage.plist
  status=0
  "$tools/PlistBuddy" -c "$command" "$path" >"$scratch/out" 2>"$scratch/err" || status=$?
  expect_eq "$file '$command': status" "$want_status" "$status"
  if [ "$want_status" = 0 ]; then
    # The value and exactly one newline.
    expect_eq "$file '$command': output" "$want_text"$'\n'. "$(cat "$scratch/out"; printf .)"
  else
    expect_contains "$file '$command': message" "$want_text" "$(cat "$scratch/err")"
    expect_eq "$file '$command': nothing on stdout" "" "$(cat "$scratch/out")"
  fi
done

status=0
"$tools/PlistBuddy" "$fixtures/info-xml.plist" 2>/dev/null || status=$?
expect_eq "a call without -c is refused" 1 "$status"
finish
