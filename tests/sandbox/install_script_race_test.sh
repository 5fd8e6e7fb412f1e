#!/usr/bin/env bash
# Root's script against a process of the user's (uid 501) and, where it
# says, another account (uid 502, no administrator), run as the installer
# runs it, with an old copy under each name in /Applications:
#   reads      the archive and the script swapped for a FIFO, a link to a
#              FIFO only root may open and a link to a device, over and over
#              while root reads them: root ends within its limit, and leaves
#              nothing behind
#   kills      root's script ended by SIGKILL after each of its moves and at
#              spread moments, then a second run: every old copy once, in
#              place or in the Trash, and no folder of root's left
#   modes      an archive whose folders and files are 0777/0666 (also a signed
#              release re-zipped so): nothing installed is writable by another
#              account, which tries to change each part of it
#   waits      3,000 idle processes of the user's and an old app that is slow
#              to quit: root's wait ends within its deadline; a `tail -f` of
#              the old executable is not ended
#   full       /Applications too small for root's copy of the archive: the
#              install fails with the full disk's reason, nothing moves
# Each try and its outcome is printed ("--- ..." lines).
# --races lists them, for CMake: each is a test of its own.
if [ "${1:-}" = --races ]; then sed -n 's/^#   \([a-z][a-z]*\)  .*/\1/p' "$0"; exit 0; fi
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
helper=$3 messages=$4 race=${5:?which race: reads, kills, modes, waits or full}
# Root-side helpers (--pre runs as root and its processes stay):
# - /usr/bin/mv counts root's moves while root's script runs and sends SIGKILL
#   to the script at the move whose number is in /tmp/race/mv-kill-at (the move
#   itself goes on: the state just after it);
# - a watcher sends SIGKILL to root's script the number of seconds in
#   /tmp/race/kill-after after the script has started, and notes it in /tmp/race/kills;
# - a runner runs each /tmp/as-other/*.sh as uid 502 (group 502, no other
#   group): its output and status beside it;
# - /var/root-fifo: a FIFO only root may open;
# - /var/root-held: a folder only root may enter (0700) shaped as root's own,
#   holding a copy 9.9.9 as a held one.
# Their files are in /tmp/race, which anyone may write (the user replaces a
# file there, root writes into it).
pre='chgrp 20 /Applications && chmod 0775 /Applications && mkfifo -m 0600 /var/root-fifo &&
mkdir -p /var/root-held/held/app && sandbox/make-app --run-seconds 0 /var/root-held/held/app/MORVANE.app 9.9.9 >/dev/null &&
chmod 0700 /var/root-held &&
mkdir -m 1777 /tmp/as-other && mkdir -m 0777 /tmp/race &&
mv /usr/bin/mv /usr/bin/mv.real && cat >/usr/bin/mv <<"WRAPPER" && chmod 0755 /usr/bin/mv &&
#!/bin/bash
script=$(/usr/bin/pgrep -o -f "morvane-install\.[^/]*/install\.sh")
if [ "$(id -u)" = 0 ] && [ -n "$script" ]; then
  n=$(( $(cat /tmp/race/mv-count 2>/dev/null || echo 0) + 1 ))
  echo "$n" >/tmp/race/mv-count
  if [ "$n" = "$(cat /tmp/race/mv-kill-at 2>/dev/null)" ]; then kill -KILL "$script"; echo "killed at move $n" >>/tmp/race/kills; fi
fi
exec /usr/bin/mv.real "$@"
WRAPPER
(while :; do
  if [ -s /tmp/race/kill-after ] && script=$(/usr/bin/pgrep -o -f "morvane-install\.[^/]*/install\.sh"); then
    after=$(cat /tmp/race/kill-after 2>/dev/null) && [ -n "$after" ] || continue
    rm -f /tmp/race/kill-after; sleep "$after"
    if kill -KILL "$script" 2>/dev/null; then echo "killed after $after s" >>/tmp/race/kills; else echo "ended before $after s" >>/tmp/race/kills; fi
  fi
  for request in /tmp/as-other/*.sh; do
    [ -e "$request" ] || continue
    status=0; setpriv --reuid 502 --regid 502 --clear-groups bash "$request" >"${request%.sh}.out" 2>&1 || status=$?
    echo "$status" >"${request%.sh}.status"; rm -f "$request"
  done
  sleep 0.01
done) >/dev/null 2>&1 &'
case $race in
  full) pre="mount -t tmpfs -o size=1m,mode=0775,gid=20 tmpfs /Applications && $pre" ;;
esac
cd "$repo"
"${enter[@]}" --as-user --admin allow --pre "$pre" -- \
  bash "$here/install_script_race_inside.sh" "$repo" "$env_file" "$helper" "$messages" "$race"
