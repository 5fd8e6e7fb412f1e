#!/usr/bin/env bash
# The sysctl stand-in: the sandbox's Darwin release and processor, as a test
# sets them.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
sysctl=$tools/sysctl
export MORVANE_SYSTEM_FACTS=$scratch

expect_eq "the default release" 23.4.0 "$("$sysctl" -n kern.osrelease)"
expect_eq "the default processor: Apple silicon" 1 "$("$sysctl" -n hw.optional.arm64)"
expect_eq "names and values" "kern.ostype: Darwin" "$("$sysctl" kern.ostype)"
printf '22.6.0\n' >"$scratch/darwin-release"
expect_eq "the release a test set" 22.6.0 "$("$sysctl" -n kern.osrelease)"
expect_eq "two names, a line each" "$(printf '22.6.0\n1')" "$("$sysctl" -n kern.osrelease hw.optional.arm64)"
printf 'intel\n' >"$scratch/processor"
status=0
out=$("$sysctl" -n hw.optional.arm64 2>"$scratch/err") || status=$?
expect_eq "an Intel Mac: no such name, status" 1 "$status"
expect_eq "an Intel Mac: no value" "" "$out"
expect_contains "an Intel Mac: the message" "unknown oid 'hw.optional.arm64'" "$(cat "$scratch/err")"
printf 'sparc\n' >"$scratch/processor"
status=0
"$sysctl" -n hw.optional.arm64 2>"$scratch/err" >/dev/null || status=$?
expect_eq "a processor the sandbox does not know: status" 1 "$status"
expect_contains "a processor the sandbox does not know: said" "neither arm64 nor intel" "$(cat "$scratch/err")"
status=0
"$sysctl" -w kern.osrelease=1 2>/dev/null || status=$?
expect_eq "setting a value is refused" 1 "$status"
status=0
"$sysctl" -n 2>/dev/null || status=$?
expect_eq "no name: status" 1 "$status"
finish
