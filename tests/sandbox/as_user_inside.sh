#!/usr/bin/env bash
# Runs inside the sandbox as the user (see as_user_test.sh); root only
# through the administrator prompt.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
as_root() { /usr/bin/osascript -e "do shell script \"$1\" with administrator privileges" 2>&1; }
me=$(id -u)

# Root in the user's context, then the user: real and effective IDs, the
# user's groups and home; root's own environment otherwise.
expect_eq "root, as the user" "$me $me $(id -g) $(id -g) $HOME" \
  "$(as_root "/bin/launchctl asuser $me /usr/bin/sudo -u '#$me' /bin/sh -c 'echo \$(id -ru) \$(id -u) \$(id -rg) \$(id -g) \$HOME'")"
expect_eq "launchctl asuser alone keeps root" 0 "$(as_root "/bin/launchctl asuser $me /usr/bin/id -u")"
expect_eq "launchctl passes the status on" "0:0: execution error: The command exited with a non-zero status. (3)" \
  "$(as_root "/bin/launchctl asuser $me /bin/sh -c 'exit 3'" | sed 's/^0:[0-9]*:/0:0:/')"

# Anyone but root is refused by both.
for command in "/bin/launchctl asuser $me /usr/bin/id -u" "/usr/bin/sudo -u #$me /usr/bin/id -u"; do
  status=0
  output=$($command 2>&1) || status=$?
  expect_eq "as the user, [$command]: status" 1 "$status"
  [ "$output" != "$me" ] || fail "as the user, [$command] ran"
done
# Forms they do not know.
for command in "/bin/launchctl bootout gui/$me" "/bin/launchctl asuser x /usr/bin/id" "/usr/bin/sudo /usr/bin/id" \
  "/usr/bin/sudo -u $me /usr/bin/id" "/usr/bin/sudo -u #$me id"; do
  output=$(as_root "$command") || true
  expect_contains "[$command] refused" "execution error" "$output"
done
finish
