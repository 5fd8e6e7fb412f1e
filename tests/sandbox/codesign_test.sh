#!/usr/bin/env bash
# The codesign stand-in, without a sandbox, on the apps of releases that
# sandbox/make-release makes: signed, unsigned, changed after signing, and
# checked against the installer's requirement for this team and another.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
codesign=$tools/codesign
requirement() { printf '=anchor apple generic and identifier "%s" and certificate leaf[subject.OU] = "%s"' "$1" "$2"; }
app_of() { # NAME [make-release options]: the app of such a release, unpacked
  local name=$1
  shift
  "$repo/sandbox/make-release" --env "$env_file" --out "$scratch/$name" --run-seconds 0 "$@" 2.0.0 >/dev/null
  mkdir -p "$scratch/$name/unpacked"
  unzip -q "$scratch/$name"/*.zip -d "$scratch/$name/unpacked"
  echo "$scratch/$name/unpacked/MORVANE.app"
}
signed=$(app_of signed --sign SANDBOXTM1)
unsigned=$(app_of unsigned)
changed=$(app_of changed --sign SANDBOXTM1 --changed-after-signing)
id=$MORVANE_BUNDLE_ID

# app | requirement's identifier and team ("-": none) | status
cases=(
  "$signed|-|0"
  "$signed|$id SANDBOXTM1|0"
  "$signed|$id OTHERTEAM9|3"
  "$signed|com.example.other SANDBOXTM1|3"
  "$unsigned|-|1"
  "$unsigned|$id SANDBOXTM1|1"
  "$changed|$id SANDBOXTM1|1"
)
for row in "${cases[@]}"; do
  IFS='|' read -r app wanted want_status <<<"$row"
  options=(--verify --deep --strict)
  if [ "$wanted" != - ]; then options+=(-R "$(requirement ${wanted% *} ${wanted#* })"); fi
  status=0
  "$codesign" "${options[@]}" "$app" >/dev/null 2>&1 || status=$?
  expect_eq "${app#"$scratch/"} against [$wanted]: status" "$want_status" "$status"
done
# A file added after signing breaks the seal as a changed one does.
touch "$signed/Contents/Resources/added"
status=0
"$codesign" --verify --deep --strict "$signed" >/dev/null 2>&1 || status=$?
expect_eq "a file added after signing: status" 1 "$status"
finish
