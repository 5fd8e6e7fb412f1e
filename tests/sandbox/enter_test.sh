#!/usr/bin/env bash
# sandbox/enter itself: status, options, and nothing left behind after an
# interrupted run.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

help=$("$repo/sandbox/enter" --help)
for option in --env --tools --serve --admin --x11 --pre --read-only --open-log --bind --user; do
  expect_contains "--help documents $option" "  $option" "$help"
done
status=0
"${enter[@]}" --no-such-option -- true 2>/dev/null || status=$?
expect_eq "an unknown option: status" 2 "$status"
status=0
"${enter[@]}" --admin maybe -- true 2>/dev/null || status=$?
expect_eq "a bad admin answer: status" 2 "$status"

need_sandbox
status=0
"${enter[@]}" -- sh -c 'exit 7' || status=$?
expect_eq "COMMAND's status is the sandbox's" 7 "$status"

# Every stand-in of the list stands at its macOS path, and is the one built.
stand_in_args=()
expected=""
while read -r _ file path; do
  if [ -z "$file" ] || [ "$path" = - ]; then continue; fi
  stand_in_args+=("$path" "$tools/$file")
  expected+="$path: the stand-in"$'\n'
done <<<"$(morvane_stand_ins)"
[ -n "$expected" ] || fail "sandbox/tools/stand-ins places no tool"
# shellcheck disable=SC2016  # expanded by the shell inside
out=$("${enter[@]}" -- bash -c '
  while [ $# -gt 0 ]; do
    if [ -f "$1" ] && [ -x "$1" ] && cmp -s "$1" "$2"; then echo "$1: the stand-in"; else echo "$1: not the stand-in"; fi
    shift 2
  done
' stand-ins ${stand_in_args[@]+"${stand_in_args[@]}"} 2>&1) || fail "the run that looks at the stand-ins failed: $out"
expect_eq "the stand-ins at their macOS paths" "${expected%$'\n'}" "$out"

status=0
"${enter[@]}" --pre 'exit 5' -- touch "$scratch/after-pre" 2>/dev/null || status=$?
expect_eq "a failing --pre: its status" 5 "$status"
[ ! -e "$scratch/after-pre" ] || fail "COMMAND ran after a failing --pre"

# Writes stay inside, binds and the open log reach out, read-only holds.
mkdir -p "$scratch/shared"
out=$("${enter[@]}" --user tester --pre "'$repo/sandbox/make-app' --run-seconds 0 /Applications/Old.app 1.0" \
  --read-only /Applications --bind "$scratch/shared:/shared" --open-log "$scratch/open.log" -- bash -c '
  cd /
  echo "home $HOME $(test -d "$HOME/.Trash" && echo trash)"
  touch /Applications/new 2>/dev/null && echo "read-only: no" || echo "read-only: yes"
  ls /Applications
  echo inside >"$1/written-inside"
  echo shared >/shared/from-inside
  open /Applications/Old.app; echo "open $?"
  open /Applications/None.app 2>/dev/null; echo "open missing $?"
' enter-test "$scratch" 2>&1) || fail "the run with options failed: $out"
expect_contains "home under /Users" "home /Users/tester trash" "$out"
expect_contains "--read-only" "read-only: yes" "$out"
expect_contains "--pre installed into /Applications" "Old.app" "$out"
expect_contains "open: status" "open 0" "$out"
expect_contains "open of a missing bundle: status" "open missing 1" "$out"
[ ! -e "$scratch/written-inside" ] || fail "a write inside reached the host"
expect_eq "--bind reaches the host" shared "$(cat "$scratch/shared/from-inside" 2>&1)"
expect_contains "--open-log receives the open log" $'\t/Applications/Old.app\t' "$(cat "$scratch/open.log")"

# Interrupted runs: SIGTERM to enter, and Ctrl-C (SIGINT to the process
# group) that ends COMMAND. Afterwards no process of the sandbox remains.
# Both are on record while they run (MORVANE_SANDBOX_RUNS): enter and
# unshare each.
marker=$$.$RANDOM
runs=$scratch/runs
MORVANE_SANDBOX_RUNS=$runs "${enter[@]}" -- sleep "1$marker" &
term_pid=$!
MORVANE_SANDBOX_RUNS=$runs setsid "${enter[@]}" -- sleep "2$marker" &
int_pid=$!
until pgrep -f "^sleep 1$marker" >/dev/null && pgrep -f "^sleep 2$marker" >/dev/null; do sleep 0.1; done
running=$(sandbox_runs_left "$runs")
expect_eq "the runs on record" 4 "$(wc -l <<<"$running")"
expect_contains "enter is on record" "$term_pid " "$running"
expect_contains "unshare is on record" "unshare " "$running"
kill -TERM "$term_pid"
kill -INT -- "-$int_pid"
status=0
wait "$term_pid" || status=$?
expect_eq "SIGTERM: status" 143 "$status"
status=0
wait "$int_pid" || status=$?
expect_eq "Ctrl-C: COMMAND's status" 130 "$status"
expect_eq "no process left" "" "$(pgrep -af "[12]$marker" || true)"
expect_eq "no run on record left" "" "$(sandbox_runs_left "$runs")"
expect_eq "the ended runs' records are gone" "" "$(ls -A "$runs")"
expect_eq "no mount left" "" "$(grep -F "$MORVANE_SANDBOX_STATE/mnt" /proc/self/mountinfo || true)"
finish
