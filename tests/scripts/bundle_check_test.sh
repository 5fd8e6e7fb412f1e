#!/usr/bin/env bash
# scripts/bundle-check on small Mach-O files that zig builds for two
# deployment targets and two architectures, joined into universal files here.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
source "$source_dir/scripts/zig-toolchain.sh"
zig_ready || { echo "zig $ZIG_VERSION is not in $ZIG_HOME: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export ZIG_LOCAL_CACHE_DIR="$work/zig-cache"

echo 'int main(void) { return 0; }' >main.c
echo 'int answer(void) { return 42; }' >lib.c
"$ZIG" cc -target aarch64-macos.12.0 -o exe-arm64-12 main.c
"$ZIG" cc -target x86_64-macos.11.0 -o exe-x86_64-11 main.c
"$ZIG" cc -target aarch64-macos.11.0 -shared -o lib-arm64-11.dylib lib.c
"$ZIG" cc -target x86_64-macos.13.0 -shared -o lib-x86_64-13.dylib lib.c

# A universal file, as lipo -create makes it: the fat header, then each
# slice on a 16 KiB boundary.
fat() {
  python3 - "$@" <<'PY'
import struct, sys
out, inputs = sys.argv[1], sys.argv[2:]
slices = [open(path, "rb").read() for path in inputs]
align = 14
offset, table, placed = 1 << align, b"", []
for data in slices:
    cputype, subtype = struct.unpack("<ii", data[4:12])
    table += struct.pack(">iiIII", cputype, subtype, offset, len(data), align)
    placed.append(offset)
    offset += -(-len(data) // (1 << align)) * (1 << align)
image = bytearray(offset)
header = struct.pack(">II", 0xCAFEBABE, len(slices)) + table
image[:len(header)] = header
for at, data in zip(placed, slices):
    image[at:at + len(data)] = data
open(out, "wb").write(image)
PY
}
fat exe-universal exe-arm64-12 exe-x86_64-11
fat lib-universal.dylib lib-arm64-11.dylib lib-x86_64-13.dylib

# bundle NAME MINIMUM EXECUTABLE [LIBRARY]
bundle() {
  local app="$work/$1.app"
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Frameworks"
  cp "$3" "$app/Contents/MacOS/Tool"
  [ -z "${4:-}" ] || cp "$4" "$app/Contents/Frameworks/libanswer.dylib"
  # Not a Mach-O file, and a link to one: neither is counted.
  echo 'not a program' >"$app/Contents/Frameworks/README"
  ln -s ../MacOS/Tool "$app/Contents/Frameworks/Tool-link"
  cat >"$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleExecutable</key><string>Tool</string>
<key>LSMinimumSystemVersion</key><string>$2</string>
</dict></plist>
PLIST
  echo "$app"
}

failures=0
# expect pass|fail MESSAGE -- ARGS...
expect() {
  local want=$1 message=$2 output status=0
  shift 3
  output=$(python3 "$source_dir/scripts/bundle-check" "$@" 2>&1) || status=$?
  if { [ "$want" = pass ] && [ $status -ne 0 ]; } || { [ "$want" = fail ] && [ $status -eq 0 ]; } ||
     ! grep -qF -- "$message" <<<"$output"; then
    echo "FAILED: expected $want with \"$message\" from bundle-check $*:" >&2
    echo "$output" >&2
    failures=$((failures + 1))
  else
    echo "ok: $want: $message"
  fi
}

expect pass "2 Mach-O files, arm64; the highest minimum is 12.0, Info.plist claims 12.0" -- \
  "$(bundle thin-true 12.0 exe-arm64-12 lib-arm64-11.dylib)"
expect fail "LSMinimumSystemVersion is 11.0, but Contents/MacOS/Tool (arm64) needs macOS 12.0" -- \
  "$(bundle thin-claims-less 11.0 exe-arm64-12 lib-arm64-11.dylib)"
# The claim may be above what the files need (versions compare as numbers).
expect pass "the highest minimum is 12.0, Info.plist claims 12.10" -- \
  "$(bundle thin-claims-more 12.10 exe-arm64-12)"
expect pass "2 Mach-O files, arm64, x86_64; the highest minimum is 13.0, Info.plist claims 13.0" -- \
  "$(bundle universal-true 13.0 exe-universal lib-universal.dylib)"
expect fail "LSMinimumSystemVersion is 12.0, but Contents/Frameworks/libanswer.dylib (x86_64) needs macOS 13.0" -- \
  "$(bundle universal-claims-less 12.0 exe-universal lib-universal.dylib)"
expect fail "Contents/Frameworks/libanswer.dylib: no x86_64 (has arm64)" -- \
  "$(bundle universal-thin-library 13.0 exe-universal lib-arm64-11.dylib)"
expect fail "Contents/MacOS/Tool: no x86_64 (has arm64)" -- \
  --arch arm64 --arch x86_64 "$(bundle thin-asked-universal 12.0 exe-arm64-12)"

[ $failures -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
echo "all cases passed"
