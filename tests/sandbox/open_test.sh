#!/usr/bin/env bash
# The open stand-in, without a sandbox (the open log where MORVANE_OPEN_LOG
# says): it starts the bundle's executable, the one its Info.plist names,
# detached, and notes the run; a bundle it cannot start is status 1.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
open=$tools/open
export MORVANE_OPEN_LOG=$scratch/open.log
runs=$scratch/app-runs.log
"$repo/sandbox/make-app" --env "$env_file" --run-seconds 0 --run-log "$runs" --executable Other \
  "$scratch/It's MORVANE.app" 2.0.0 >/dev/null

status=0
"$open" "$scratch/It's MORVANE.app" || status=$?
expect_eq "open: status" 0 "$status"
for _ in $(seq 100); do grep -q '^started 2.0.0 ' "$runs" 2>/dev/null && break; sleep 0.1; done
expect_contains "the executable named by CFBundleExecutable ran" "started 2.0.0 " "$(cat "$runs" 2>&1)"
IFS=$'\t' read -r _ bundle pid uid <"$MORVANE_OPEN_LOG"
expect_eq "the open log names the bundle" "$scratch/It's MORVANE.app" "$bundle"
expect_eq "the open log names the real user" "$(id -ru)" "$uid"
expect_contains "the open log names the started process" " $pid " "$(cat "$runs")"

# A missing bundle, and one whose executable is not there: status 1, no run.
cp -a "$scratch/It's MORVANE.app" "$scratch/Broken.app"
rm "$scratch/Broken.app/Contents/MacOS/Other"
for bundle in "$scratch/None.app" "$scratch/Broken.app"; do
  status=0
  "$open" "$bundle" 2>/dev/null || status=$?
  expect_eq "open ${bundle##*/}: status" 1 "$status"
done
expect_eq "the open log holds the one run" 1 "$(wc -l <"$MORVANE_OPEN_LOG")"
finish
