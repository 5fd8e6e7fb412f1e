# Sourced by the sandbox scripts: loads the settings that CMake generated
# (sandbox.env) into MORVANE_UPDATE_ORIGIN, MORVANE_UPDATE_HOST,
# MORVANE_BUNDLE_ID, MORVANE_SANDBOX_TOOLS and MORVANE_SANDBOX_STATE.
# Looks at $1 when given, else $MORVANE_SANDBOX_ENV, else build/sandbox/sandbox.env
# of this checkout, else the newest build*/sandbox/sandbox.env. Sets
# MORVANE_SANDBOX_ENV to the file it read; returns 1 when there is none.
morvane_load_env() {
  local file=${1:-${MORVANE_SANDBOX_ENV:-}}
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  if [ -z "$file" ]; then
    if [ -f "$repo/build/sandbox/sandbox.env" ]; then
      file=$repo/build/sandbox/sandbox.env
    else
      file=$(ls -t "$repo"/build*/sandbox/sandbox.env 2>/dev/null | head -n 1 || true)
    fi
  fi
  if [ -z "$file" ] || [ ! -f "$file" ]; then
    echo "no sandbox.env found: configure a build (cmake -S . -B build) or pass --env BUILD/sandbox/sandbox.env" >&2
    return 1
  fi
  MORVANE_SANDBOX_ENV=$(realpath "$file")
  # shellcheck source=/dev/null
  . "$MORVANE_SANDBOX_ENV"
}
