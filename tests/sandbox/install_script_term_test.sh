#!/usr/bin/env bash
# The install script ended by SIGTERM right after each of its moves, as root
# runs it, with an old copy under each name: nothing is lost; before the new
# copy is in place both go back and root's folder goes, after it they are kept
# in that folder, handed to the user, and named.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
helper=$3 messages=$4
# Every mv of root's script counts; the Nth one (the number in
# /tmp/mv-term-at) sends SIGTERM to the script before it moves. bash acts on
# the signal once that mv has ended: the state just after the move.
pre='chgrp 20 /Applications && chmod 0775 /Applications && mv /usr/bin/mv /usr/bin/mv.real && cat >/usr/bin/mv <<"WRAPPER" && chmod 0755 /usr/bin/mv
#!/bin/bash
script=$(/usr/bin/pgrep -o -f "morvane-install\.[^/]*/install\.sh")
if [ "$(id -u)" = 0 ] && [ -n "$script" ]; then
  n=$(( $(cat /tmp/mv-count 2>/dev/null || echo 0) + 1 ))
  echo "$n" >/tmp/mv-count
  if [ "$n" = "$(cat /tmp/mv-term-at 2>/dev/null)" ]; then kill -TERM "$script"; fi
fi
exec /usr/bin/mv.real "$@"
WRAPPER'
cd "$repo"
"${enter[@]}" --as-user --admin allow --pre "$pre" -- bash "$here/install_script_term_inside.sh" "$repo" "$env_file" "$helper" "$messages"
