#!/usr/bin/env bash
# The stand-ins that let root's script send a request as the user:
# `launchctl asuser UID` and `sudo -u '#UID'`, root's alone.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
"${enter[@]}" --as-user --admin allow -- bash "$here/as_user_inside.sh" "$repo" "$env_file"
