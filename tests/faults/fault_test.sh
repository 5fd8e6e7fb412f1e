#!/usr/bin/env bash
# One row of the fault matrix (docs/faults.md), run for real inside the
# sandbox with the windowless installer. On the host it prepares the served
# release and the sandbox's options, then runs itself inside to drive the
# installer and check what the user saw and what is on disk.
#
#   fault_test.sh REPO SANDBOX_ENV HEADLESS_INSTALLER ROW
#   (inside)  fault_test.sh --inside REPO HEADLESS_INSTALLER ROW

if [ "${1:-}" = --inside ]; then
  set -uo pipefail
  repo=$2 installer=$3 row=$4
  failures=0
  fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
  expect_line() {  # expect_line LINE: the installer printed exactly this line
    grep -qxF -- "$1" "$out" || fail "no line [$1] in the installer's output"
  }
  version_of() { /usr/libexec/PlistBuddy -c "Print :CFBundleShortVersionString" "$1/Contents/Info.plist" 2>/dev/null; }
  trash_count() { find "$HOME/.Trash" -mindepth 1 -maxdepth 1 -name "$1" 2>/dev/null | wc -l; }
  old_copy_kept() {  # the copy installed before is in place or in the Trash, never gone
    if [ "$(version_of /Applications/MORVANE.app)" != 1.0.0 ] && [ "$(trash_count 'MORVANE.[0-9]*.app')" -ne 1 ]; then
      fail "the old copy is neither in /Applications nor in the Trash"
    fi
  }
  unchanged() {
    [ "$(version_of /Applications/MORVANE.app)" = 1.0.0 ] || fail "/Applications/MORVANE.app changed"
    [ "$(trash_count '*')" -eq 0 ] || fail "something went to the Trash"
  }

  export TMPDIR=/tmp/fault-tmp
  case $row in
    odd_tmpdir) TMPDIR="/tmp/it's a \"quoted\" \\ folder" ;;
    disk_full) TMPDIR=/tmp/small ;;
  esac
  mkdir -p "$TMPDIR"
  out=$(mktemp /tmp/installer-output.XXXXXX)
  "$installer" --presses 1 >"$out" 2>&1
  echo "--- installer output ($row)"; grep -v '^status: 正在下载 .* MB$' "$out" | tail -n 25; echo "---"
  failed="state: Failed"
  case $row in
    zip_slip)
      expect_line "$failed"
      expect_line "detail: 解压失败，安装包可能未下载完整。请重试。"
      for f in /tmp/escaped-dotdot.txt "$TMPDIR/escaped-dotdot.txt" "$TMPDIR/escaped-nested.txt"; do
        [ ! -e "$f" ] || fail "the archive wrote $f outside its stage directory"
      done
      unchanged ;;
    symlink_out)
      expect_line "$failed"
      expect_line "detail: 安装包里没有应用本体。"
      unchanged ;;
    many_files)
      expect_line "state: Finished"
      n=$(find /Applications/MORVANE.app/Contents/Resources/many -type f | wc -l)
      [ "$n" -eq 10000 ] || fail "expected 10000 files in the installed bundle, found $n"
      old_copy_kept ;;
    disk_full)
      expect_line "$failed"
      grep -q '^detail: 下载失败：' "$out" || fail "no download failure shown"
      unchanged ;;
    read_only_applications)
      # mv to the Trash on another file system copies first, then cannot remove
      # the original: a copy may reach the Trash, the original stays in place.
      expect_line "$failed"
      grep -q '^detail: 安装失败：.\+' "$out" || fail "no install failure with the tool's output"
      [ "$(version_of /Applications/MORVANE.app)" = 1.0.0 ] || fail "the old copy left /Applications" ;;
    missing_trash)
      expect_line "$failed"
      grep -q '^detail: 安装失败：.\+' "$out" || fail "no install failure with the tool's output"
      [ "$(version_of /Applications/MORVANE.app)" = 1.0.0 ] || fail "the old copy left /Applications"
      ;;
    app_running)
      expect_line "state: Finished"
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      [ "$(trash_count 'MORVANE.[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9].app')" -eq 1 ] ||
        fail "the old copy is not in the Trash under a 14-digit time stamp"
      grep -q '^quit 1.0.0 ' /var/log/morvane-sandbox/app-runs.log || fail "the running old copy did not quit"
      old_pid=$(awk '/^started 1.0.0/ {print $3}' /var/log/morvane-sandbox/app-runs.log)
      [ -n "$old_pid" ] || fail "the old copy never started"
      ! kill -0 "$old_pid" 2>/dev/null || fail "the old copy (pid $old_pid) still runs"
      grep -q "/Applications/MORVANE.app" /var/log/morvane-sandbox/open.log || fail "the new copy was not opened"
      ;;
    odd_tmpdir)
      expect_line "state: Finished"
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      ls -d "$TMPDIR"/morvane-stage-*/install.sh >/dev/null 2>&1 || fail "no install script under the odd temporary folder"
      old_copy_kept ;;
    quoted_app_name)
      expect_line "state: Finished"
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      old_copy_kept ;;
    admin_refused)
      expect_line "state: Cancelled"
      expect_line "detail: 没有做任何更改。"
      unchanged ;;
    *) echo "unknown row $row" >&2; exit 2 ;;
  esac
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
  echo "row $row: all checks passed"
  exit 0
fi

# --- on the host
repo=$1 env_file=$2 installer=$3 row=$4
# shellcheck source=../sandbox/lib.sh
. "$repo/tests/sandbox/lib.sh" "$repo" "$env_file"
need_sandbox

serve=$scratch/serve
mkdir -p "$serve"
version=2.0.0
zip_name=MORVANE-$version-mac.zip

# Serves `archive` (a zip file) as release $version with a manifest that matches it.
serve_zip() {
  cp "$1" "$serve/$zip_name"
  local digest size
  digest=$(openssl dgst -sha512 -binary "$serve/$zip_name" | base64 -w0)
  size=$(stat -c %s "$serve/$zip_name")
  printf 'version: %s\nfiles:\n  - url: %s\n    sha512: %s\n    size: %s\npath: %s\nsha512: %s\nreleaseDate: %s\n' \
    "$version" "$zip_name" "$digest" "$size" "$zip_name" "$digest" "2026-12-01T00:00:00.000Z" >"$serve/latest-mac.yml"
}
# Zips the contents of folder $1 (entries at the top level, symbolic links kept).
zip_folder() {
  (cd "$1" && zip -qry "$scratch/built.zip" .)
  echo "$scratch/built.zip"
}
make_app() { "$repo/sandbox/make-app" --env "$env_file" --run-seconds 0 "$@" >/dev/null; }

old_copy='sandbox/make-app /Applications/MORVANE.app 1.0.0 >/dev/null'
options=()
case $row in
  zip_slip) serve_zip "$repo/tests/sandbox/fixtures/slip-dotdot.zip" ;;
  symlink_out)
    mkdir -p "$scratch/tree"
    ln -s /usr "$scratch/tree/MORVANE.app"
    serve_zip "$(zip_folder "$scratch/tree")" ;;
  many_files)
    mkdir -p "$scratch/tree"
    make_app "$scratch/tree/MORVANE.app" "$version"
    mkdir -p "$scratch/tree/MORVANE.app/Contents/Resources/many"
    (cd "$scratch/tree/MORVANE.app/Contents/Resources/many" && seq -w 1 10000 | xargs touch)
    serve_zip "$(zip_folder "$scratch/tree")" ;;
  disk_full)
    mkdir -p "$scratch/tree"
    make_app "$scratch/tree/MORVANE.app" "$version"
    head -c 3145728 /dev/urandom >"$scratch/tree/MORVANE.app/Contents/Resources/payload"
    serve_zip "$(zip_folder "$scratch/tree")"
    old_copy+='; mkdir -p /tmp/small && mount -t tmpfs -o size=1m tmpfs /tmp/small' ;;
  read_only_applications)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" "$version" >/dev/null
    options+=(--read-only /Applications) ;;
  missing_trash)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" "$version" >/dev/null
    old_copy+='; rm -rf "$HOME/.Trash"' ;;
  app_running)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy='sandbox/make-app /Applications/MORVANE.app 1.0.0 >/dev/null && /usr/bin/open /Applications/MORVANE.app && sleep 0.5' ;;
  odd_tmpdir)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null ;;
  quoted_app_name)
    mkdir -p "$scratch/tree"
    make_app --executable MORVANE "$scratch/tree/It's MORVANE.app" "$version"
    serve_zip "$(zip_folder "$scratch/tree")" ;;
  admin_refused)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" "$version" >/dev/null
    options+=(--admin refuse) ;;
  *) echo "unknown row $row" >&2; exit 2 ;;
esac

cd "$repo"
"${enter[@]}" --serve "$serve" --pre "$old_copy" "${options[@]}" -- \
  bash "$repo/tests/faults/fault_test.sh" --inside "$repo" "$installer" "$row"
