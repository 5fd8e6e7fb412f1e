#!/usr/bin/env bash
# The sw_vers stand-in: the sandbox's macOS version, as a test sets it.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
sw_vers=$tools/sw_vers
export MORVANE_SYSTEM_FACTS=$scratch

expect_eq "the default version" 14.4 "$("$sw_vers" -productVersion)"
expect_eq "the product's name" macOS "$("$sw_vers" -productName)"
printf '13.6\n' >"$scratch/macos-version"
expect_eq "the version a test set" 13.6 "$("$sw_vers" -productVersion)"
expect_contains "all three lines" "ProductVersion:		13.6" "$("$sw_vers")"
printf '\n' >"$scratch/macos-version"
expect_eq "an empty setting: the default" 14.4 "$("$sw_vers" -productVersion)"
printf '15.1\n' >"$scratch/macos-version"
expect_eq "SYSTEM_VERSION_COMPAT=1 makes 11 and later 10.16" 10.16 \
  "$(SYSTEM_VERSION_COMPAT=1 "$sw_vers" -productVersion)"
expect_eq "SYSTEM_VERSION_COMPAT=0 changes nothing" 15.1 "$(SYSTEM_VERSION_COMPAT=0 "$sw_vers" -productVersion)"
printf '10.15.7\n' >"$scratch/macos-version"
expect_eq "SYSTEM_VERSION_COMPAT=1 leaves 10.15 as it is" 10.15.7 \
  "$(SYSTEM_VERSION_COMPAT=1 "$sw_vers" -productVersion)"
status=0
"$sw_vers" -productVersion extra 2>"$scratch/err" >/dev/null || status=$?
expect_eq "an extra argument: status" 1 "$status"
expect_contains "an extra argument: usage" "usage: sw_vers" "$(cat "$scratch/err")"
status=0
"$sw_vers" --version 2>/dev/null >/dev/null || status=$?
expect_eq "an unknown option: status" 1 "$status"
finish
