#!/usr/bin/env bash
# Runs inside the sandbox (see install_script_race_test.sh).
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
helper=$3 messages=$4 race=$5
version_of() { /usr/libexec/PlistBuddy -c "Print :CFBundleShortVersionString" "$1/Contents/Info.plist" 2>/dev/null; }
# Copies of version $1 in place, in the Trash or in a folder of root's.
copies_of() {
  local found=0 bundle
  for bundle in /Applications/MORVANE.app "/Applications/Morvane Desktop.app" "$HOME"/.Trash/* /Applications/.*/held/*/*; do
    { [ -e "$bundle" ] || [ -L "$bundle" ]; } || continue
    [ "$(version_of "$bundle")" = "$1" ] && found=$((found + 1))
  done
  echo "$found"
}
fresh_old_copies() {
  rm -rf /Applications/MORVANE.app "/Applications/Morvane Desktop.app" /Applications/.MORVANE.* "$HOME"/.Trash/*
  "$repo/sandbox/make-app" --run-seconds 0 /Applications/MORVANE.app 1.0.0 >/dev/null
  "$repo/sandbox/make-app" --run-seconds 0 "/Applications/Morvane Desktop.app" 0.9.0 >/dev/null
}
download=$(mktemp -d /tmp/morvane-installer-XXXXXX)
stage=$(mktemp -d /tmp/morvane-stage-XXXXXX)
zip_tree() {  # zip_tree FOLDER ARCHIVE: the folder's entries at the top level, links kept
  rm -f "$2" && (cd "$1" && zip -qry "$2" .)
}
# new_script ARCHIVE [TEAM]: a script of its own for each run, as the
# installer writes one per install.
new_script() {
  digest=$(openssl dgst -sha512 -binary "$1" | base64 -w0)
  "$helper" script "$1" "$digest" MORVANE.app ${2:+"$2"} >"$stage/install.sh"
  command=$("$helper" command "$stage/install.sh")
}
# run_root: the privileged run as the installer starts it, with a limit of
# 60 s; status and output in $status and $output.
run_root() {
  status=0
  output=$(timeout 60 /usr/bin/osascript -e "$command" 2>&1) || status=$?
}
# The sandbox's /tmp shows the host's as well, where other runs of the
# privileged command (the unit tests) make such folders for a moment: only one
# that was not there before and stays counts.
roots_tmp() { ls -d /tmp/morvane-install.* 2>/dev/null | sort || true; }
tmp_before=$(roots_tmp)
nothing_of_roots_left() {  # nothing_of_roots_left WHAT
  local new
  for _ in 1 2 3; do
    new=$(comm -13 <(echo "$tmp_before") <(roots_tmp) | grep . || true)
    [ -z "$new" ] && break
    sleep 0.5
  done
  expect_eq "$1: no folder of root's left in /tmp" "" "$new"
  local left
  left=$(find /Applications -mindepth 1 -maxdepth 1 -name '.MORVANE.*' -user 0 2>/dev/null)
  expect_eq "$1: no folder of root's left in /Applications" "" "$left"
}
tree=$(mktemp -d /tmp/tree-XXXXXX)
"$repo/sandbox/make-app" --run-seconds 0 "$tree/MORVANE.app" 2.0.0 >/dev/null
archive=$download/MORVANE-2.0.0-mac.zip
zip_tree "$tree" "$archive"
changed_archive=$("$messages" archiveChanged)
changed_script=$("$messages" scriptChanged)
[ -n "$changed_archive" ] && [ -n "$changed_script" ] || fail "no texts from $messages"

case $race in
  reads)
    # The racer: renames something else over PATH and the real file back,
    # over and over, until told to stop; counts its swaps.
    racer='
import os, sys, time
stop, path, kind, log = sys.argv[1:5]
keep = path + ".real"
os.link(path, keep)
swaps = 0
while not os.path.exists(stop):
    other = path + ".other"
    if kind == "fifo":
        os.mkfifo(other)
    elif kind == "root-fifo":
        os.symlink("/var/root-fifo", other)
    else:
        os.symlink("/dev/zero", other)
    os.rename(other, path)
    time.sleep(0.0002)
    os.link(keep, other)
    os.rename(other, path)
    swaps += 1
    time.sleep(0.0002)
os.unlink(keep)
open(log, "w").write(str(swaps))
'
    # The archive or the script, swapped at the prompt for a FIFO that no one
    # opens (or a link to one, or to a device): root is not held up.
    tries=6
    for what in archive script; do
      for kind in fifo root-fifo device; do
        outcomes=""
        for try in $(seq "$tries"); do
          fresh_old_copies
          new_script "$archive"
          if [ "$what" = archive ]; then path=$archive why=$changed_archive; else path=$stage/install.sh why=$changed_script; fi
          rm -f /tmp/racer-stop /tmp/racer-swaps
          python3 -c "$racer" /tmp/racer-stop "$path" "$kind" /tmp/racer-swaps &
          racer_pid=$!
          sleep 0.05
          started=$(date +%s)
          run_root
          took=$(($(date +%s) - started))
          touch /tmp/racer-stop
          wait "$racer_pid" || fail "$what/$kind try $try: the racer failed"
          swaps=$(cat /tmp/racer-swaps 2>/dev/null || echo 0)
          [ "$swaps" -gt 0 ] || fail "$what/$kind try $try: the racer never swapped"
          [ "$status" != 124 ] || fail "$what/$kind try $try: root still ran after 60 s"
          case $status in
            0) outcome=installed
               "$helper" retire >/dev/null || fail "$what/$kind try $try: the held copies stayed"
               expect_eq "$what/$kind try $try: the new copy" 2.0.0 "$(version_of /Applications/MORVANE.app)" ;;
            *) outcome=refused
               expect_contains "$what/$kind try $try: why" "$why" "$output"
               expect_eq "$what/$kind try $try: the old copy stays" 1.0.0 "$(version_of /Applications/MORVANE.app)" ;;
          esac
          expect_eq "$what/$kind try $try: the old copy once (output: $output)" 1 "$(copies_of 1.0.0)"
          nothing_of_roots_left "$what/$kind try $try ($status: $output)"
          expect_eq "$what/$kind try $try: only the app in /Applications" "MORVANE.app" \
            "$(ls -A /Applications | grep -v '^Morvane Desktop\.app$')"
          outcomes+=" $outcome(${took}s,$swaps swaps)"
        done
        echo "--- $what swapped for a $kind: $outcomes"
      done
    done
    ;;

  kills)
    put() { rm -f "/tmp/race/$1"; echo "$2" >"/tmp/race/$1"; }
    # An archive that takes a while to copy and unpack, and an old copy that
    # runs and takes 0.5 s to quit: the kills land in each step.
    head -c 4194304 /dev/urandom >"$tree/MORVANE.app/Contents/Resources/payload"
    zip_tree "$tree" "$archive"
    running_old_copies() {
      fresh_old_copies
      "$repo/sandbox/make-app" --run-seconds 600 --quit-seconds 0.5 /Applications/MORVANE.app 1.0.0 >/dev/null
      /usr/bin/open /Applications/MORVANE.app
    }
    # A whole run: how many moves root's script makes.
    put mv-count 0
    fresh_old_copies
    new_script "$archive"
    run_root
    expect_eq "the run without a kill (output: $output)" 0 "$status"
    "$helper" retire >/dev/null || fail "the held copies of the whole run did not reach the Trash"
    moves=$(cat /tmp/race/mv-count)
    expect_eq "moves of a whole run" 4 "$moves"
    # After each move, and at spread moments from the script's start.
    moments=()
    for at in $(seq 1 "$moves"); do moments+=("move $at"); done
    for after in 0 0.05 0.1 0.15 0.2 0.3 0.4 0.5 0.6 0.7; do moments+=("after $after"); done
    rm -f /tmp/race/kills
    stranded=0
    for moment in "${moments[@]}"; do
      running_old_copies
      new_script "$archive"
      put mv-count 0
      case $moment in
        move*) put mv-kill-at "${moment#move }" ;;
        after*) put mv-kill-at 0; put kill-after "${moment#after }" ;;
      esac
      run_root
      first=$status
      # The watcher's word on this run: it never took the request, or what came
      # of it once its time was up.
      killed=""
      if [ -e /tmp/race/kill-after ]; then
        rm -f /tmp/race/kill-after
        killed="not armed"
      fi
      case $moment in after*) [ -n "$killed" ] || for _ in $(seq 300); do [ -s /tmp/race/kills ] && break; sleep 0.01; done ;; esac
      [ -n "$killed" ] || killed=$(tail -n 1 /tmp/race/kills 2>/dev/null || true)
      put mv-kill-at 0
      rm -f /tmp/race/kills
      # What the first run left: the old copy in place or not, folders of root's.
      left=$(find /Applications -mindepth 1 -maxdepth 1 -name '.MORVANE.*' -user 0 | wc -l)
      [ "$left" = 0 ] || stranded=$((stranded + 1))
      in_place=$(version_of /Applications/MORVANE.app || true)
      # Where the first run left no copy in place, decoys of root's folders
      # beside it: a link to a folder only root may enter, shaped as one, and
      # a folder of the user's. Root recovers neither.
      decoys=0
      if [ -z "$in_place" ]; then
        decoys=1
        ln -s /var/root-held /Applications/.MORVANE.00000000-0000-0000-0000-000000000001
        mkdir -p /Applications/.MORVANE.00000000-0000-0000-0000-000000000002/held/app
        "$repo/sandbox/make-app" --run-seconds 0 /Applications/.MORVANE.00000000-0000-0000-0000-000000000002/held/app/MORVANE.app 8.8.8 >/dev/null
        chmod 0700 /Applications/.MORVANE.00000000-0000-0000-0000-000000000002
      fi
      # The second run, which finds what the first left.
      new_script "$archive"
      run_root
      second=$status
      if [ "$decoys" = 1 ]; then
        expect_eq "$moment: the decoys untouched" "/var/root-held 8.8.8" \
          "$(readlink /Applications/.MORVANE.00000000-0000-0000-0000-000000000001) $(version_of /Applications/.MORVANE.00000000-0000-0000-0000-000000000002/held/app/MORVANE.app)"
        expect_eq "$moment: the decoy folder still the user's" "$(id -u)" "$(stat -c %u /Applications/.MORVANE.00000000-0000-0000-0000-000000000002)"
        for version in 9.9.9 8.8.8; do
          expect_eq "$moment: no copy $version installed or in the Trash" 0 \
            "$(for b in /Applications/MORVANE.app "$HOME"/.Trash/*; do [ "$(version_of "$b")" = "$version" ] && echo; done | wc -l)"
        done
        rm -rf /Applications/.MORVANE.00000000-0000-0000-0000-00000000000[12]
        echo "--- $moment: decoys beside root's folder (a link to a root-only folder, a folder of the user's) left alone"
      fi
      "$helper" retire >/dev/null || fail "$moment: the held copies of the second run stayed"
      echo "--- SIGKILL $moment: ${killed:-not killed}; first run $first, left ${in_place:-nothing} in place and $left folder(s) of root's; second run $second"
      case $moment in move*) [ -n "$killed" ] || fail "$moment: the script was not killed" ;; esac
      expect_eq "$moment: the second run" 0 "$second"
      expect_eq "$moment: the new copy in place" 2.0.0 "$(version_of /Applications/MORVANE.app)"
      expect_eq "$moment: the old copy once" 1 "$(copies_of 1.0.0)"
      expect_eq "$moment: the legacy copy once" 1 "$(copies_of 0.9.0)"
      expect_eq "$moment: nothing left beside the new copy" MORVANE.app "$(ls -A /Applications)"
      nothing_of_roots_left "$moment"
    done
    # The second run had something to recover.
    [ "$stranded" -ge 4 ] || fail "only $stranded first runs left a folder of root's"
    ;;

  modes)
    open_tree() {  # every folder 0777, every file 0666, the executable 0777
      find "$1" -type d -exec chmod 0777 {} +
      find "$1" -type f -exec chmod 0666 {} +
      find "$1" -path '*/Contents/MacOS/*' -type f -exec chmod 0777 {} +
    }
    open_tree "$tree"
    zip_tree "$tree" "$archive"
    signed=$(mktemp -d /tmp/signed-XXXXXX)
    "$repo/sandbox/make-release" --out "$signed" --run-seconds 0 --sign SANDBOXTM1 2.0.0 >/dev/null
    resigned=$(mktemp -d /tmp/resigned-XXXXXX)
    (cd "$resigned" && unzip -q "$signed/MORVANE-2.0.0-mac.zip")
    open_tree "$resigned"
    zip_tree "$resigned" "$download/resigned.zip"
    [ "$(stat -c %a "$resigned/MORVANE.app/Contents/MacOS/MORVANE")" = 777 ] || fail "the re-zipped tree is not open"
    n=0
    for release in "open archive" "re-zipped signed release"; do
      n=$((n + 1)) request=/tmp/as-other/try-$n
      fresh_old_copies
      case $release in
        open*) new_script "$archive" ;;
        *) new_script "$download/resigned.zip" SANDBOXTM1 ;;
      esac
      run_root
      expect_eq "$release: installed (output: $output)" 0 "$status"
      "$helper" retire >/dev/null || fail "$release: the held copies stayed"
      app=/Applications/MORVANE.app
      expect_eq "$release: the new copy" 2.0.0 "$(version_of "$app")"
      expect_eq "$release: writable by group or others" "" "$(find "$app" ! -type l -perm /022)"
      expect_eq "$release: the executable's mode" 755 "$(stat -c %a "$app/Contents/MacOS/MORVANE")"
      expect_eq "$release: Info.plist's mode" 644 "$(stat -c %a "$app/Contents/Info.plist")"
      expect_eq "$release: the folders' modes" "755 755 755" "$(stat -c %a "$app" "$app/Contents" "$app/Contents/MacOS" | tr '\n' ' ' | sed 's/ $//')"
      expect_eq "$release: an ACL left" "" "$(getfattr -R -h -m '^system\.posix_acl' --absolute-names "$app" 2>/dev/null)"
      before=$(find "$app" -printf '%p %y %m %u\n' | sort; find "$app" -type f -exec md5sum {} + | sort)
      # The other account tries to change each part of the copy: write into
      # each file, add to and rename in each folder, change modes.
      cat >"$request.tmp" <<OTHER
cd /
while read -r path; do
  if [ -d "\$path" ]; then
    touch "\$path/.other" 2>/dev/null && echo "added to \$path"
  elif [ -f "\$path" ]; then
    { printf '#!/bin/bash\nid -ru >/tmp/other-ran\n' >"\$path"; } 2>/dev/null && echo "wrote \$path"
    mv "\$path" "\$path.other" 2>/dev/null && echo "renamed \$path"
  fi
  chmod 0777 "\$path" 2>/dev/null && echo "changed the mode of \$path"
  tries=\$((tries + 1))
done < <(find "$app" ! -type l)
echo "tried \$tries"
OTHER
      mv "$request.tmp" "$request.sh"
      for _ in $(seq 300); do [ -e "$request.status" ] && break; sleep 0.1; done
      expect_eq "$release: the other account's run" 0 "$(cat "$request.status" 2>/dev/null)"
      parts=$(find "$app" ! -type l | wc -l)
      expect_eq "$release: the other account changed nothing" "tried $parts" "$(cat "$request.out" 2>/dev/null)"
      after=$(find "$app" -printf '%p %y %m %u\n' | sort; find "$app" -type f -exec md5sum {} + | sort)
      [ "$before" = "$after" ] || fail "$release: the installed copy changed: $(diff <(echo "$before") <(echo "$after") | head -n 5)"
      echo "--- $release: $(tail -n 1 "$request.out" 2>/dev/null) parts, none changed by uid 502"
    done ;;

  waits)
    # The old app runs as the user and takes 30 s to quit once asked; a
    # tail -f follows its executable; 3,000 idle processes of the user's.
    fresh_old_copies
    "$repo/sandbox/make-app" --run-seconds 600 --quit-seconds 30 /Applications/MORVANE.app 1.0.0 >/dev/null
    /usr/bin/open /Applications/MORVANE.app
    runs=/var/log/morvane-sandbox/app-runs.log
    for _ in $(seq 100); do grep -q '^started 1\.0\.0 ' "$runs" 2>/dev/null && break; sleep 0.1; done
    old_pid=$(awk '/^started 1\.0\.0/ { print $3 }' "$runs" | tail -n 1)
    tail -f /Applications/MORVANE.app/Contents/MacOS/MORVANE >/dev/null 2>&1 &
    follower=$!
    idle=()
    for _ in $(seq 3000); do sleep 900 & idle+=($!); done
    expect_eq "the user's processes" 1 "$(( $(pgrep -U "$(id -u)" -c sleep) >= 3000 ))"
    new_script "$archive"
    started=$(date +%s%N)
    run_root
    took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
    expect_eq "installed beside 3,000 processes (output: $output)" 0 "$status"
    "$helper" retire >/dev/null || fail "the held copies stayed"
    echo "--- 3,000 idle processes, an old app slow to quit: root's run took $took_ms ms (its waits: 3 s and 2 s at most)"
    # Both waits together end within 5 s and the rest of the run takes about
    # a second here (10 s allowed for a loaded machine); a wait that counted
    # its turns instead of the clock took 17.5 s.
    [ "$took_ms" -lt 10000 ] || fail "root's run took $took_ms ms, past its deadline"
    grep -q "^quit 1\.0\.0 $old_pid" "$runs" || kill -0 "$old_pid" 2>/dev/null || fail "the old app was neither asked nor left running"
    expect_eq "the quit request, as the user" "$(printf '%s\tMORVANE\tquit\n%s\tMorvane Desktop\tnot running' "$(id -u)" "$(id -u)")" \
      "$(cat /var/log/morvane-sandbox/quit.log)"
    kill -0 "$follower" 2>/dev/null || fail "the tail -f of the old executable was ended"
    expect_eq "the idle processes all live" 3000 "$(for pid in "${idle[@]}"; do kill -0 "$pid" 2>/dev/null && echo; done | wc -l)"
    kill "$follower" "${idle[@]}" 2>/dev/null
    kill -KILL "$old_pid" 2>/dev/null || true ;;

  full)
    # 3 MiB that do not compress, in a /Applications of 1 MiB.
    head -c 3145728 /dev/urandom >"$tree/MORVANE.app/Contents/Resources/payload"
    zip_tree "$tree" "$archive"
    fresh_old_copies
    rm -rf "/Applications/Morvane Desktop.app"
    cp -a /Applications/MORVANE.app /tmp/old-copy.app
    for try in 1 2 3; do
      new_script "$archive"
      run_root
      echo "--- full /Applications, try $try: status $status: $(echo "$output" | tail -n 1)"
      expect_eq "full, try $try: status" 1 "$status"
      expect_contains "full, try $try: the full disk's reason" "archive.zip: No space left on device" "$output"
      case $output in *"$changed_archive"*) fail "full, try $try: shown as a changed archive" ;; esac
      diff -r --no-dereference /tmp/old-copy.app /Applications/MORVANE.app >/dev/null || fail "full, try $try: the old copy changed"
      expect_eq "full, try $try: only the old copy in /Applications" MORVANE.app "$(ls -A /Applications)"
      expect_eq "full, try $try: the Trash" "" "$(ls -A "$HOME/.Trash")"
      nothing_of_roots_left "full, try $try"
    done ;;
  *) fail "no race $race" ;;
esac
finish
