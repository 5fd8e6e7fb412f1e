#!/usr/bin/env bash
# Runs after the other sandbox tests: the host shows no trace of them.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

for path in /Applications /Users /usr/libexec/PlistBuddy /etc/morvane-sandbox /srv/morvane; do
  [ ! -e "$path" ] || fail "$path exists on the host"
done
stand_ins=$(morvane_stand_ins) || fail "the list of stand-in tools does not read"
while read -r _ file path; do
  if [ -z "$file" ] || [ "$path" = - ]; then continue; fi
  if [ -e "$path" ] && cmp -s "$path" "$tools/$file"; then
    fail "$path on the host is the sandbox's stand-in"
  fi
done <<<"$stand_ins"
if grep -q "$MORVANE_UPDATE_HOST" /etc/hosts; then
  fail "/etc/hosts names $MORVANE_UPDATE_HOST"
fi
ca=$MORVANE_SANDBOX_STATE/pki/$MORVANE_UPDATE_HOST/ca.crt
if [ -f "$ca" ] && grep -qF "$(sed -n 2p "$ca")" /etc/ssl/certs/ca-certificates.crt; then
  fail "the host's CA store trusts the sandbox CA"
fi
# Only this suite's sandboxes are its business: other checkouts' suites and
# demos may run theirs meanwhile. Each of its runs is on record (CTest gives
# every test that starts one MORVANE_SANDBOX_RUNS); none may run still, and
# none of its mounts, below this build's state folder, may show on the host.
runs=${MORVANE_SANDBOX_RUNS:-}
[ -n "$runs" ] || fail "MORVANE_SANDBOX_RUNS is not set: no record of this suite's sandboxes to look at"
expect_eq "no process of this suite's sandboxes" "" "$(sandbox_runs_left "$runs")"
expect_eq "no sandbox mount" "" "$(grep -F "$MORVANE_SANDBOX_STATE/mnt" /proc/self/mountinfo || true)"
finish
