#!/usr/bin/env bash
# The sudo stand-in: `sudo -u '#UID' COMMAND` becomes the user, with the
# user's groups and home; root's alone (as_user_inside.sh).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
"${enter[@]}" --as-user --admin allow -- bash "$here/as_user_inside.sh" "$repo" "$env_file" sudo
