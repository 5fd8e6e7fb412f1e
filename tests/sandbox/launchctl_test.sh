#!/usr/bin/env bash
# The launchctl stand-in: `launchctl asuser UID COMMAND` runs COMMAND in the
# user's context, still as root; root's alone (as_user_inside.sh).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
"${enter[@]}" --as-user --admin allow -- bash "$here/as_user_inside.sh" "$repo" "$env_file" launchctl
