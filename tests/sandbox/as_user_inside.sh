#!/usr/bin/env bash
# Runs inside the sandbox as the user (see launchctl_test.sh, sudo_test.sh);
# root only through the administrator prompt. TOOL, the third argument, is
# the stand-in under test: launchctl or sudo.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
tool=$3
as_root() { /usr/bin/osascript -e "do shell script \"$1\" with administrator privileges" 2>&1; }
me=$(id -u)

case $tool in
  launchctl)
    expect_eq "launchctl asuser keeps root" 0 "$(as_root "/bin/launchctl asuser $me /usr/bin/id -u")"
    expect_eq "launchctl passes the status on" "0:0: execution error: The command exited with a non-zero status. (3)" \
      "$(as_root "/bin/launchctl asuser $me /bin/sh -c 'exit 3'" | sed 's/^0:[0-9]*:/0:0:/')"
    refused_forms=("/bin/launchctl bootout gui/$me" "/bin/launchctl asuser x /usr/bin/id"
      "/bin/launchctl asuser $me id")
    users_command="/bin/launchctl asuser $me /usr/bin/id -u" ;;
  sudo)
    expect_eq "sudo -u becomes the user" "$me $me $(id -g) $(id -g) $HOME" \
      "$(as_root "/usr/bin/sudo -u '#$me' /bin/sh -c 'echo \$(id -ru) \$(id -u) \$(id -rg) \$(id -g) \$HOME'")"
    refused_forms=("/usr/bin/sudo /usr/bin/id" "/usr/bin/sudo -u $me /usr/bin/id" "/usr/bin/sudo -u #$me id")
    users_command="/usr/bin/sudo -u #$me /usr/bin/id -u" ;;
  *) fail "no stand-in $tool here"; finish ;;
esac
# Root in the user's context, then the user, as root's script asks the
# running app to quit: real and effective IDs, the user's groups and home.
expect_eq "root, as the user" "$me $me $(id -g) $(id -g) $HOME" \
  "$(as_root "/bin/launchctl asuser $me /usr/bin/sudo -u '#$me' /bin/sh -c 'echo \$(id -ru) \$(id -u) \$(id -rg) \$(id -g) \$HOME'")"

# Anyone but root is refused.
status=0
output=$($users_command 2>&1) || status=$?
expect_eq "as the user, [$users_command]: status" 1 "$status"
[ "$output" != "$me" ] || fail "as the user, [$users_command] ran"
# Forms it does not know.
for command in "${refused_forms[@]}"; do
  output=$(as_root "$command") || true
  expect_contains "[$command] refused" "execution error" "$output"
done
finish
