# Sourced by the sandbox scripts and tests. morvane_load_env loads the
# settings that CMake generated (sandbox.env) into MORVANE_UPDATE_ORIGIN, MORVANE_UPDATE_HOST,
# MORVANE_BUNDLE_ID, MORVANE_SANDBOX_TOOLS and MORVANE_SANDBOX_STATE.
# Looks at $1 when given, else $MORVANE_SANDBOX_ENV, else build/sandbox/sandbox.env
# of this checkout, else the newest build*/sandbox/sandbox.env. Sets
# MORVANE_SANDBOX_ENV to the file it read; returns 1 when there is none.
# morvane_stand_ins reads the list of stand-in tools.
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

# morvane_stand_ins [FILE]: prints the stand-in tools of FILE (default
# sandbox/tools/stand-ins of this checkout) as "SOURCE FILE PATH" lines, PATH
# "-" for a helper that is not placed. Returns 1, naming the line, when a line
# is not of that form or a source, file name or path comes twice.
morvane_stand_ins() {
  local list=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tools/stand-ins}
  local line number=0 source file path extra seen=" "
  [ -r "$list" ] || { echo "cannot read the stand-in list $list" >&2; return 1; }
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    read -r source file path extra <<<"$line"
    case "$source" in '' | '#'*) continue ;; esac
    if ! [[ "$source" =~ ^[a-z0-9_]+$ && "$file" =~ ^[A-Za-z0-9._-]+$ && "$path" =~ ^(-|/[^[:space:]]+)$ ]] ||
      [ -n "$extra" ]; then
      echo "$list:$number: not SOURCE FILE PATH: $line" >&2
      return 1
    fi
    local key
    for key in "source:$source" "file:$file" "path:$path"; do
      [ "$key" != "path:-" ] || continue
      case "$seen" in
        *" $key "*) echo "$list:$number: the ${key%%:*} ${key#*:} comes twice" >&2; return 1 ;;
      esac
      seen+="$key "
    done
    printf '%s %s %s\n' "$source" "$file" "$path"
  done <"$list"
}

# morvane_process_start PID: the start time of process PID (clock ticks since
# boot, /proc/PID/stat's 22nd field), which with the pid names one process for
# good; returns 1 when PID does not run.
morvane_process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$stat" ] || return 1
  local -a fields
  read -r -a fields <<<"${stat##*) }"
  printf '%s\n' "${fields[19]}"
}
