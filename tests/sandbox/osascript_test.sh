#!/usr/bin/env bash
# The osascript stand-in inside the sandbox: consent, refusal, failures, quit.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
"${enter[@]}" --admin allow -- bash "$here/osascript_inside.sh" "$repo" "$env_file"
