#!/usr/bin/env bash
# The installer's install script, run through the osascript stand-in as the
# installer runs it, by the user (uid 501) with an old copy under each name in
# /Applications (root's, as an older installer left them), the legacy one
# running as the user.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
helper=$3 messages=$4
pre='sandbox/make-app --run-seconds 0 /Applications/MORVANE.app 1.0.0 &&
  sandbox/make-app --run-seconds 600 "/Applications/Morvane Desktop.app" 0.9.0'
cd "$repo"
"${enter[@]}" --as-user --admin refuse --pre "$pre" -- bash "$here/install_script_inside.sh" "$repo" "$env_file" "$helper" "$messages"
