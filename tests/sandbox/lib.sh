# Shared by the sandbox tests (sourced). Each test is a bash script that CTest
# starts with: REPO_DIR SANDBOX_ENV [HELPER]. Status 77 means skipped.
set -euo pipefail

repo=$1
env_file=$2
# shellcheck source=/dev/null
. "$env_file"
# morvane_stand_ins: the list of stand-in tools, as sandbox/enter reads it.
# shellcheck source=/dev/null
. "$repo/sandbox/find-env.sh"
tools=$MORVANE_SANDBOX_TOOLS
enter=("$repo/sandbox/enter" --env "$env_file")
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_eq DESCRIPTION EXPECTED ACTUAL
expect_eq() {
  if [ "$2" != "$3" ]; then
    fail "$1: expected [$2], got [$3]"
  fi
}

# expect_contains DESCRIPTION NEEDLE HAYSTACK
expect_contains() {
  case "$3" in
    *"$2"*) ;;
    *) fail "$1: [$2] not found in [$3]" ;;
  esac
}

# Skips (77) unless the sandbox can start here: root, or user namespaces.
need_sandbox() {
  if [ "$(id -u)" != 0 ] && ! unshare --user --map-root-user --mount --net --pid --fork true 2>/dev/null; then
    echo "SKIPPED: the sandbox needs root or unprivileged user namespaces, and this machine offers neither" >&2
    exit 77
  fi
}

# sandbox_runs_left DIR: the processes on record in DIR (sandbox/enter's
# MORVANE_SANDBOX_RUNS) that still run, one "PID COMMAND" a line; the records
# of those that ended are removed. A pid that runs another process now (its
# start time differs) has ended.
sandbox_runs_left() {
  local record name pid
  for record in "$1"/*.*; do
    [ -f "$record" ] || continue
    name=${record##*/}
    pid=${name%%.*}
    if [ "$(morvane_process_start "$pid" 2>/dev/null)" = "${name#*.}" ]; then
      printf '%s %s\n' "$pid" "$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
    else
      rm -f "$record"
    fi
  done
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvane-sandbox-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
