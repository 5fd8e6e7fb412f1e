#!/usr/bin/env bash
# Runs inside the sandbox (see osascript_test.sh).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
answer=/etc/morvane-sandbox/admin-answer

# run_osascript SCRIPT: sets status, out and err
run_osascript() {
  status=0
  /usr/bin/osascript -e "$1" >"$scratch/out" 2>"$scratch/err" || status=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}
privileged() { printf 'do shell script "%s" with administrator privileges' "$1"; }

# --- consent: the command runs as root; its output is the result
echo allow >"$answer"
run_osascript "$(privileged 'echo ran >/tmp/ran-allowed; id -u')"
expect_eq "allowed: status" 0 "$status"
expect_eq "allowed: output" 0 "$out"
expect_eq "allowed: the command ran" ran "$(cat /tmp/ran-allowed 2>&1)"

# AppleScript string escapes reach the shell decoded.
run_osascript 'do shell script "printf %s \"a b\" \"\\\\\"" with administrator privileges'
expect_eq "escapes: status" 0 "$status"
expect_eq "escapes: output" 'a b\' "$out"

# --- a failing command: its error output and status, exit 1
run_osascript "$(privileged 'echo partial; echo broken pipe dream >&2; exit 3')"
expect_eq "failing: status" 1 "$status"
[[ "$err" =~ ^0:[0-9]+:\ execution\ error:\ broken\ pipe\ dream\ \(3\)$ ]] ||
  fail "failing: message [$err]"
run_osascript "$(privileged 'exit 4')"
expect_eq "failing silently: status" 1 "$status"
expect_contains "failing silently: message" "execution error: The command exited with a non-zero status. (4)" "$err"

# --- refusal, set between runs through the answer file
echo refuse >"$answer"
run_osascript "$(privileged 'touch /tmp/ran-refused')"
expect_eq "refused: status" 1 "$status"
[[ "$err" =~ ^0:[0-9]+:\ execution\ error:\ User\ canceled\.\ \(-128\)$ ]] || fail "refused: message [$err]"
[ ! -e /tmp/ran-refused ] || fail "refused: the command ran"
# "ask" with no terminal to ask on is a refusal too.
echo ask >"$answer"
status=0
DISPLAY= setsid -w /usr/bin/osascript -e "$(privileged 'touch /tmp/ran-asked')" 2>"$scratch/err" </dev/null || status=$?
expect_eq "ask without a terminal: status" 1 "$status"
expect_contains "ask without a terminal: message" "User canceled. (-128)" "$(cat "$scratch/err")"
[ ! -e /tmp/ran-asked ] || fail "ask without a terminal: the command ran"

# --- forms that are not supported
echo allow >"$answer"
for script in 'display dialog "hi"' 'do shell script "touch /tmp/ran-plain"' \
  'do shell script "touch /tmp/ran-bad" with administrator privileges and more' \
  'tell application "MORVANE" to activate' 'do shell script "unterminated with administrator privileges'; do
  run_osascript "$script"
  expect_eq "unsupported '$script': status" 1 "$status"
  expect_contains "unsupported '$script': message" "syntax error" "$err"
done
[ -z "$(ls /tmp/ran-plain /tmp/ran-bad 2>/dev/null)" ] || fail "an unsupported script ran its command"
status=0
/usr/bin/osascript 2>/dev/null || status=$?
expect_eq "no -e: status" 1 "$status"

# --- quit: only processes running from NAME.app/Contents/MacOS
log=$scratch/runs.log
"$repo/sandbox/make-app" --run-log "$log" --run-seconds 600 /tmp/apps/MORVANE.app 1.0.0
"$repo/sandbox/make-app" --run-log "$log" --run-seconds 600 "/tmp/apps/Morvane Desktop.app" 0.9.0
/tmp/apps/MORVANE.app/Contents/MacOS/MORVANE &
current=$!
"/tmp/apps/Morvane Desktop.app/Contents/MacOS/Morvane Desktop" &
legacy=$!
until grep -q "started 1.0.0" "$log" 2>/dev/null && grep -q "started 0.9.0" "$log"; do sleep 0.1; done
run_osascript 'tell application "MORVANE" to quit'
expect_eq "quit: status" 0 "$status"
wait "$current" || true
expect_contains "quit: the app was asked to quit" "quit 1.0.0 $current" "$(cat "$log")"
kill -0 "$legacy" 2>/dev/null || fail "quit: another application was stopped too"
kill "$legacy"
wait "$legacy" || true
run_osascript 'tell application "MORVANE" to quit'
expect_eq "quit with nothing running: status" 0 "$status"

# --- quit only when running: asks a running app, starts none
quits=/var/log/morvane-sandbox/quit.log
run_osascript 'if application "MORVANE" is running then tell application "MORVANE" to quit'
expect_eq "quit if running, none runs: status" 0 "$status"
"/tmp/apps/Morvane Desktop.app/Contents/MacOS/Morvane Desktop" &
legacy=$!
until grep -q "started 0.9.0 $legacy" "$log" 2>/dev/null; do sleep 0.1; done
run_osascript 'if application "Morvane Desktop" is running then tell application "Morvane Desktop" to quit'
expect_eq "quit if running: status" 0 "$status"
wait "$legacy" || true
expect_contains "quit if running: the app was asked to quit" "quit 0.9.0 $legacy" "$(cat "$log")"
run_osascript 'if application "MORVANE" is running then tell application "Morvane Desktop" to quit'
expect_eq "quit if running, two names: status" 1 "$status"
# The block form that does not wait for the app's answer asks the app, and
# only the app: a process that merely names its executable (tail -f) is none.
/tmp/apps/MORVANE.app/Contents/MacOS/MORVANE &
current=$!
tail -f /tmp/apps/MORVANE.app/Contents/MacOS/MORVANE >/dev/null &
follower=$!
until grep -q "started 1.0.0 $current" "$log" 2>/dev/null; do sleep 0.1; done
run_osascript $'if application "MORVANE" is running then\nignoring application responses\ntell application "MORVANE" to quit\nend ignoring\nend if'
expect_eq "quit ignoring responses: status (err: $err)" 0 "$status"
wait "$current" || true
expect_contains "quit ignoring responses: the app was asked to quit" "quit 1.0.0 $current" "$(cat "$log")"
kill -0 "$follower" 2>/dev/null || fail "quit ignoring responses: the tail -f of the executable was stopped too"
kill "$follower"
for script in $'if application "MORVANE" is running then\nignoring application responses\ntell application "MORVANE" to quit\nend if' \
  $'if application "MORVANE" is running then\nignoring application responses\ntell application "Morvane Desktop" to quit\nend ignoring\nend if'; do
  run_osascript "$script"
  expect_eq "unsupported block: status" 1 "$status"
done
# The log: whom each request ran as, and that the plain form would have
# started an app that was not running, the guarded one never.
expect_eq "the quit log" "$(printf '0\tMORVANE\tquit\n0\tMORVANE\tlaunch\n0\tMORVANE\tnot running\n0\tMorvane Desktop\tquit\n0\tMORVANE\tquit')" "$(cat "$quits")"
finish
