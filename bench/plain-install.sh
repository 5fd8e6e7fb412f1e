#!/bin/bash
# The plain install script of the command-line road in bench/run, as first
# written (the 33 lines below these comments, the staged app at @STAGED@).
# Benchmarks only: it trusts every path it is given; the installer never runs it.
set -euo pipefail
APP="/Applications/MORVANE.app"
LEGACY_APP="/Applications/Morvane Desktop.app"
STAGED='@STAGED@'

# A translocated copy is read-only; the running process must exit first.
/usr/bin/osascript -e 'tell application "MORVANE" to quit' >/dev/null 2>&1 || true
/usr/bin/osascript -e 'tell application "Morvane Desktop" to quit' >/dev/null 2>&1 || true
sleep 2
/usr/bin/pkill -f "MORVANE.app/Contents/MacOS" >/dev/null 2>&1 || true
/usr/bin/pkill -f "Morvane Desktop.app/Contents/MacOS" >/dev/null 2>&1 || true
sleep 1

if [ -d "$APP" ]; then
  BACKUP="$HOME/.Trash/MORVANE.$(date +%Y%m%d%H%M%S).app"
  /bin/mv "$APP" "$BACKUP"
fi

# Older releases installed under the legacy name; retire that copy too so
# the user doesn't end up with two side-by-side builds.
if [ -d "$LEGACY_APP" ]; then
  LEGACY_BACKUP="$HOME/.Trash/Morvane Desktop.$(date +%Y%m%d%H%M%S).app"
  /bin/mv "$LEGACY_APP" "$LEGACY_BACKUP"
fi

/usr/bin/ditto "$STAGED" "$APP"

# Without this the app runs translocated from a read-only copy and Squirrel
# can never replace it, so in-app updates would fail forever.
/usr/bin/xattr -dr com.apple.quarantine "$APP" 2>/dev/null || true

/usr/bin/open "$APP"