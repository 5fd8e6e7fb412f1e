#!/usr/bin/env bash
# One row of the fault matrix (docs/faults.md), run for real inside the
# sandbox with the windowless installer. On the host it prepares the served
# release and the sandbox's options, then runs itself inside to drive the
# installer and check what the user saw and what is on disk.
#
#   fault_test.sh REPO SANDBOX_ENV HEADLESS_INSTALLER ROW MESSAGES_TEXT
#   (inside)  fault_test.sh --inside REPO HEADLESS_INSTALLER ROW MESSAGES_TEXT
#   fault_test.sh --rows   the rows, one a line
#
# MESSAGES_TEXT (tests/support/messages_text) gives the texts the user sees by
# their names in messages.h.

# The rows are the labels of the preparation on the host (the case at two
# spaces' indent below "# --- on the host"), each row named there once:
# --rows prints them, one a line, for CMake (a test each) and the docs test.
if [ "${1:-}" = --rows ]; then
  awk '/^# --- on the host/ { host = 1; next }
    host && /^  [a-z0-9_]+( \| [a-z0-9_]+)*\)/ { sub(/\).*/, ""); gsub(/ /, ""); gsub(/\|/, "\n"); print }' \
    "${BASH_SOURCE[0]}"
  exit 0
fi

if [ "${1:-}" = --inside ]; then
  set -uo pipefail
  repo=$2 installer=$3 row=$4 messages=$5
  failures=0
  fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
  # text NAME [VALUE...]: the product's text; re TEXT: TEXT as a grep pattern.
  "$messages" >/dev/null || { echo "FAIL: no texts from $messages" >&2; exit 1; }
  missing_texts=$(mktemp)  # a lookup runs in a subshell: what it misses is noted here
  text() { "$messages" "$@" || echo "$*" >>"$missing_texts"; }
  re() { printf '%s' "$1" | sed 's/[][\.*^$/]/\\&/g'; }
  install_failed=$(re "$(text installFailed '')")
  expect_line() {  # expect_line LINE: the installer printed exactly this line
    grep -qxF -- "$1" "$out" || fail "no line [$1] in the installer's output"
  }
  last_state() { grep '^state: ' "$1" | tail -n 1; }
  expect_state() {  # expect_state NAME: the run ended in this phase (its last state line)
    [ "$(last_state "$out")" = "state: $1" ] || fail "ended in [$(last_state "$out")], not [state: $1]"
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
  # The installed copy is the archive's tree, whole, and the user's.
  installed_is_the_archive() {
    local archive ref=/tmp/archive-tree
    archive=$(ls "$TMPDIR"/morvane-installer-*/*.zip | head -n 1)
    rm -rf "$ref" && mkdir -p "$ref" && unzip -q "$archive" -d "$ref" || { fail "cannot unpack $archive"; return; }
    diff -r --no-dereference "$ref/MORVANE.app" /Applications/MORVANE.app || fail "the installed copy is not the archive's"
    [ -z "$(find /Applications/MORVANE.app ! -user "$(id -u)" | head -n 1)" ] ||
      fail "the installed copy is not wholly the user's: $(find /Applications/MORVANE.app ! -user "$(id -u)" | head -n 3)"
  }
  not_injected() {
    [ ! -e /tmp/injected-as-root ] || fail "a line of the user's ran as root"
  }
  # Waits in the background for the privileged run, does $1 as this user (a
  # same-user process), then lets the held administrator prompt answer.
  tamper_at_prompt() {
    (
      for _ in $(seq 1200); do pgrep -f 'with administrator privileges' >/dev/null && break; sleep 0.1; done
      eval "$1"
      touch /tmp/consent-go
    ) &
  }
  # The cutting proxy's log (sandbox/cutting-proxy): archive requests, and the
  # body bytes it passed on in all.
  zip_requests() { grep '\.zip ' /tmp/proxy.log; }
  bytes_served() { zip_requests | sed -n 's/.* body=\([0-9]*\).*/\1/p' | awk '{ s += $1 } END { print s + 0 }'; }
  archive_size() { cat /tmp/archive-size; }
  # Bytes served in all: the archive once, and at most "a little" more (what
  # was in flight at each cut).
  served_about_once() {
    local served size
    served=$(bytes_served) size=$(archive_size)
    echo "served $served bytes for an archive of $size"
    [ "$served" -ge "$size" ] && [ "$served" -le $((size + 65536)) ] || fail "served $served bytes for an archive of $size"
  }
  # The download never showed a failure, and its last progress line names
  # the whole archive.
  no_failure_shown() {
    ! grep -q '^alert:' "$out" || fail "an alert was shown: $(grep '^alert:' "$out")"
    ! grep -q -e "^detail: $(re "$(text downloadFailed '')")" -e "^detail: $(re "$(text downloadIncomplete)")" "$out" ||
      fail "a download failure was shown"
  }
  last_progress_is_whole() {
    local whole
    whole=$(text downloadProgress "$1" "$(archive_size)" "$(archive_size)")
    grep -qxF "status: $whole" "$out" || fail "no last progress line [$whole]"
  }
  only_the_app_in_applications() {  # no private folder of the install script is left
    local listing
    listing=$(ls -A /Applications)
    [ "$listing" = MORVANE.app ] || fail "/Applications holds [$(echo $listing)], not just MORVANE.app"
  }
  # Runs the installer and ends it with SIGKILL once it has started the
  # privileged run, then waits for the install script, which runs on, to end.
  run_and_kill_during_install() {
    "$installer" --presses 1 >"$out" 2>&1 &
    local pid=$! tries=0 status=0
    until pgrep -P "$pid" -f 'with administrator privileges' >/dev/null; do
      if ! kill -0 "$pid" 2>/dev/null; then fail "the installer ended before the privileged run"; return; fi
      if ((tries++ >= 1200)); then fail "no privileged run within 120 s"; kill -KILL "$pid"; return; fi
      sleep 0.1
    done
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || status=$?
    [ "$status" = 137 ] || fail "the installer ended with status $status, not by SIGKILL"
    touch /tmp/consent-go  # the administrator answers the prompt, which was up at the kill
    tries=0
    # osascript (left running after the kill) waits for root's shell and its script.
    while pgrep -f 'with administrator privileges|morvane-install\.[^/]*/install\.sh' >/dev/null; do
      if ((tries++ >= 600)); then fail "the install script still runs 60 s after the kill"; return; fi
      sleep 0.1
    done
  }
  # A first run ended with SIGKILL while its archive streams in (the session's
  # file has bytes, no download folder exists yet), then checks that nothing
  # moved; then runs the installer again, to its end, into $out.
  kill_during_download_then_run_again() {
    local first pid tries=0 status=0
    first=$(mktemp /tmp/installer-first.XXXXXX)
    "$installer" --presses 1 >"$first" 2>&1 &
    pid=$!
    until grep -qxF "state: Downloading" "$first" &&
      [ -n "$(find "$TMPDIR" -maxdepth 1 -name 'morvane-download-*' -size +0c)" ]; do
      if ! kill -0 "$pid" 2>/dev/null; then fail "the first run ended before its download was under way"; cat "$first"; return; fi
      if ((tries++ >= 600)); then fail "no download under way within 60 s"; kill -KILL "$pid"; return; fi
      sleep 0.1
    done
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || status=$?
    echo "--- first run, killed during its download"; tail -n 2 "$first"
    [ "$status" = 137 ] || fail "the first run ended with status $status, not by SIGKILL"
    [ -z "$(find "$TMPDIR" -maxdepth 1 \( -name 'morvane-installer-*' -o -name 'morvane-stage-*' \))" ] ||
      fail "the first run got past its download before the kill"
    unchanged
    "$installer" --presses 1 >"$out" 2>&1
  }

  # --- races: a process of the user's (this shell's uid, 501) acts while
  # root's script runs; /Applications is writable by the user's group, as an
  # administrator's is on a Mac, and /var/root-only stands for any folder
  # only root may write.
  tries=5
  racer_stop=/tmp/racer-stop racer_log=/tmp/racer.log
  # Where the install may have left a copy: in place, in the Trash (also one
  # on another volume the Trash was made a link to), or in a folder of
  # root's handed over to the user beside the install path.
  copy_places() {
    local bundle
    for bundle in /Applications/MORVANE.app "$HOME"/.Trash/* "$HOME"/.Trash.real/* /Volumes/*/Trash/* /Applications/.*/held/*/*; do
      { [ -e "$bundle" ] || [ -L "$bundle" ]; } && echo "$bundle"
    done
  }
  copies_of() {  # copies of version $1 anywhere the install may have left one
    local found=0 bundle
    while read -r bundle; do
      [ -n "$bundle" ] && [ "$(version_of "$bundle")" = "$1" ] && found=$((found + 1))
    done <<<"$(copy_places)"
    echo "$found"
  }
  # The old copy is there exactly once, and whole: what fresh_old_copy made.
  old_copy_once_and_whole() {  # old_copy_once_and_whole TRY
    local bundle found=""
    while read -r bundle; do
      [ -n "$bundle" ] && [ "$(version_of "$bundle")" = 1.0.0 ] && found+="$bundle"$'\n'
    done <<<"$(copy_places)"
    [ "$(printf '%s' "$found" | grep -c .)" = 1 ] || { fail "try $1: the old copy is at [$(echo $found)], not once"; return; }
    diff -r --no-dereference /tmp/old-copy.app "${found%$'\n'}" >/dev/null || fail "try $1: the old copy at ${found%$'\n'} is not whole"
  }
  fresh_old_copy() {  # the state before each try: the old copy in place, an empty Trash
    rm -rf /Applications/MORVANE.app /Applications/.[!.]* "$HOME"/.Trash/* /tmp/payload-ran-as 2>/dev/null || true
    "$repo/sandbox/make-app" --run-seconds 0 /Applications/MORVANE.app 1.0.0 >/dev/null
    # An old copy with more at its top level than an app has.
    mkdir -p /Applications/MORVANE.app/extra-one/deeper /Applications/MORVANE.app/extra-two
    echo one >/Applications/MORVANE.app/extra-one/deeper/file
    # Enough files that a copy into the Trash lasts while the racer looks.
    if [ "$row" = race_trash_other_volume ]; then (cd /Applications/MORVANE.app/extra-two && seq -w 1 3000 | xargs touch); fi
    rm -rf /tmp/old-copy.app && cp -a /Applications/MORVANE.app /tmp/old-copy.app
  }
  # What lies outside the places an install may change, with contents, modes
  # and owners: folders only root may write, the home but its Trash,
  # /Applications but the app and root's folders, and the mounts the rows add.
  outside() {
    find /var/root-only /var/root-empty /etc/morvane-sandbox /Users /Applications /Volumes -xdev \
      \( -path /Applications/MORVANE.app -o -path '/Applications/.*' -o -path "$HOME/.Trash" -o -path "$HOME/.Trash.real" \
      -o -path '/Volumes/*/Trash' -o -path /etc/morvane-sandbox/admin-answer \) -prune -o \
      -printf '%p %y %m %u %g %l\n' 2>/dev/null | sort
    find /var/root-only /var/root-empty -type f -exec md5sum {} + 2>/dev/null | sort
  }
  run_racing() {  # run_racing TRY PYTHON-RACER ARGS...: one install with the racer beside it
    local try=$1 racer=$2
    shift 2
    rm -f "$racer_stop"
    outside_before=$(outside)
    python3 -c "$racer" "$racer_stop" "$racer_log" "$@" &
    local racer_pid=$!
    "$installer" --presses 1 >"$out.$try" 2>&1
    touch "$racer_stop"
    wait "$racer_pid" || fail "try $try: the racer failed"
    [ -z "${restore_trash:-}" ] || eval "$restore_trash"
    echo "--- try $try: $(last_state "$out.$try") | $(grep '^detail: ' "$out.$try" | tail -n 1)"
  }
  root_only_untouched() {
    [ "$(cat /var/root-only/secret)" = "root's own" ] || fail "root wrote through a link into /var/root-only/secret"
    [ "$(ls -A /var/root-only)" = secret ] || fail "root moved something into /var/root-only: $(ls -A /var/root-only)"
  }
  # A try ends with nothing lost: the old copy exactly once more than kept
  # folders held before (in place, in the Trash, or kept, and then named in
  # the output), and Finished only with the new copy in place and the old one
  # in the Trash. fresh_old_copy clears kept folders, which are the user's.
  kept_copies() { ls -d /Applications/.*/held/*/* 2>/dev/null | wc -l; }
  nothing_lost() {  # nothing_lost TRY KEPT-BEFORE
    local try=$1 before=$2
    [ "$(copies_of 1.0.0)" = $((before + 1)) ] ||
      fail "try $try: the old copy is there $(copies_of 1.0.0) times, with $before kept before"
    if [ "$(kept_copies)" -gt "$before" ]; then
      echo "kept" >>"$racer_log"
      local kept
      kept=$(sed -n -e "s/.*$(re "$(text oldCopiesKept)")//p" -e "s/.*$(re "$(text oldCopiesStayIn '')")//p" \
        "$out.$try" | sed 's/ ([0-9]*)$//' | tail -n 1)
      [ -n "$kept" ] || fail "try $try: a kept copy was not named"
      [ -n "$kept" ] && [ "$(version_of "$kept"/*/MORVANE.app)" = 1.0.0 ] || fail "try $try: the kept copy is not where the output says ($kept)"
    fi
    # A failure always says why.
    if [ "$(last_state "$out.$try")" = "state: Failed" ] && grep -q 'The command exited with a non-zero status' "$out.$try"; then
      fail "try $try: a failure without its reason"
    fi
    # Finished exactly when the new copy is in place: with the old one in the
    # Trash, or kept and named after the finished text.
    if [ "$(last_state "$out.$try")" = "state: Finished" ]; then
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "try $try: Finished without the new copy"
      grep -q "^detail: .*$(re "$(text oldCopiesStayIn '')")" "$out.$try" ||
        [ "$(version_of "$(trash_folder)"/MORVANE.[0-9]*.app)" = 1.0.0 ] ||
        fail "try $try: Finished, the old copy neither in the Trash nor named"
    elif [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ]; then
      fail "try $try: ended in [$(last_state "$out.$try")] with the new copy in place"
    fi
    old_copy_once_and_whole "$try"
    [ "$(outside)" = "$outside_before" ] || fail "try $try: outside changed: $(diff <(echo "$outside_before") <(outside) | head -n 5)"
  }
  trash_folder() { if [ -L "$HOME/.Trash" ]; then readlink "$HOME/.Trash"; else echo "$HOME/.Trash"; fi; }
  # Renames root's folder away as soon as it appears and puts a link to a
  # folder of the user's in its place; that folder holds archive.zip, a link
  # to a file only root may write.
  racer_root_folder='
import os, sys
stop, log, target = sys.argv[1:4]
seen = set()
while not os.path.exists(stop):
    for entry in os.scandir("/Applications"):
        if entry.name.startswith(".MORVANE.") and entry.name not in seen and not entry.is_symlink():
            seen.add(entry.name)
            try:
                # Only while root owns it: once handed over it is a folder
                # of the user, which the user may move as they like.
                if entry.stat(follow_symlinks=False).st_uid != 0:
                    raise OSError("already handed over to the user")
                os.rename(entry.path, "/Applications/.moved-away" + entry.name)
                os.symlink(target, entry.path)
                open(log, "a").write("swapped " + entry.name + "\n")
            except OSError as error:
                open(log, "a").write("missed " + entry.name + ": " + str(error) + "\n")
'
  # Once root is inside its folder and the old copy has left the install
  # path, renames root's folder (within /Applications: a folder of root's
  # cannot be moved to another parent by the user).
  racer_root_folder_renamed='
import os, sys
stop, log = sys.argv[1:3]
while not os.path.exists(stop) and os.path.lexists("/Applications/MORVANE.app"):
    pass
for entry in os.scandir("/Applications"):
    if entry.name.startswith(".MORVANE.") and not entry.is_symlink():
        try:
            os.rename(entry.path, "/Applications/.renamed" + entry.name)
            open(log, "a").write("renamed " + entry.name + "\n")
        except OSError as error:
            open(log, "a").write("missed " + entry.name + ": " + str(error) + "\n")
'
  # The Trash on a volume of its own: each new entry in it, as soon as it
  # appears while the old copy is being copied there, is renamed away and
  # replaced by a link to a folder of the user's whose entries are links into
  # /var/root-only. When the racer stops, what it renamed away goes back
  # where it was if the copy had finished, and is removed if it had not.
  racer_trash_entries='
import os, sys, glob, shutil
stop, log, trash, decoy = sys.argv[1:5]
known = set(os.listdir(trash))
raced = []
def held():
    return glob.glob("/Applications/.*/held/app/MORVANE.app")
while not os.path.exists(stop):
    for name in os.listdir(trash):
        if name in known or name.startswith(".raced"):
            continue
        known.add(name)
        if not held():
            open(log, "a").write("late " + name + "\n")
            continue
        try:
            away = os.path.join(trash, ".raced-%d" % len(raced))
            os.rename(os.path.join(trash, name), away)
            os.symlink(decoy, os.path.join(trash, name))
            raced.append((name, away))
            open(log, "a").write("swapped " + name + "\n")
        except OSError as error:
            open(log, "a").write("missed " + name + ": " + str(error) + "\n")
for name, away in raced:
    if held():
        shutil.rmtree(away, ignore_errors=True)
    else:
        os.unlink(os.path.join(trash, name))
        os.rename(away, os.path.join(trash, name))
'
  # Once root has checked the Trash and held the old copy, turns ~/.Trash
  # into a link to a Trash on a volume of the user's (restore_trash puts the
  # real one back after the try).
  racer_trash_linked='
import os, sys
stop, log, trash, volume_trash = sys.argv[1:5]
while not os.path.exists(stop) and os.path.lexists("/Applications/MORVANE.app"):
    pass
if not os.path.exists(stop):
    os.rename(trash, trash + ".real")
    os.symlink(volume_trash, trash)
    open(log, "a").write("linked\n")
'
  # Once the old copy has left the install path (the Trash checked), swaps
  # ~/.Trash for a link to /var/root-only and back, over and over; it always
  # leaves the real Trash in place.
  racer_trash='
import os, sys, time
stop, log, trash = sys.argv[1:4]
swaps = 0
while not os.path.exists(stop) and os.path.lexists("/Applications/MORVANE.app"):
    pass
while not os.path.exists(stop):
    os.rename(trash, trash + ".real")
    os.symlink("/var/root-only", trash)
    time.sleep(0.0005)
    os.unlink(trash)
    os.rename(trash + ".real", trash)
    swaps += 1
    time.sleep(0.0005)
open(log, "a").write("swaps %d\n" % swaps)
'
  # Once the old copy has left the install path, puts a link to
  # /var/root-only there.
  racer_install_path='
import os, sys
stop, log, app = sys.argv[1:4]
while not os.path.exists(stop) and os.path.lexists(app):
    pass
while not os.path.exists(stop):
    try:
        os.symlink("/var/root-only", app)
        open(log, "a").write("flipped\n")
        break
    except FileExistsError:
        pass
'
  # Once the new copy is in place (the old one gone and a copy back), writes
  # its executable anew: a payload that records whom it runs as.
  racer_executable='
import os, sys
stop, log, app = sys.argv[1:4]
executable = app + "/Contents/MacOS/MORVANE"
while not os.path.exists(stop) and os.path.lexists(app):
    pass
while not os.path.exists(stop):
    try:
        with open(executable + ".new", "w") as payload:
            payload.write("#!/bin/bash\nid -ru >>/tmp/payload-ran-as\n")
        os.chmod(executable + ".new", 0o755)
        os.rename(executable + ".new", executable)
        open(log, "a").write("replaced\n")
        break
    except OSError:
        pass
'

  export TMPDIR=/tmp/fault-tmp
  case $row in
    odd_tmpdir) TMPDIR="/tmp/it's a \"quoted\" \\ folder" ;;
    disk_full) TMPDIR=/tmp/small ;;
  esac
  mkdir -p "$TMPDIR"
  out=$(mktemp /tmp/installer-output.XXXXXX)
  stage_script='$(ls "$TMPDIR"/morvane-stage-*/install.sh)'
  options=()
  case $row in
    signed_release | signed_for_another_team | changed_after_signing) options=(--team SANDBOXTM1) ;;
    resume_file_changed) options=(--presses 3) ;;
    retry_goes_on_from_part) options=(--presses 2) ;;
    tamper_script_while_root_waits)
      # Appended while root's shell waits for the old app to quit: bash would read it.
      (
        for _ in $(seq 1200); do pgrep -f 'morvane-install\.[^/]*/install\.sh' >/dev/null && break; sleep 0.1; done
        echo 'touch /tmp/injected-as-root' >>"$(eval echo "$stage_script")"
      ) & ;;
    replace_script_at_prompt)
      tamper_at_prompt 'f=$(eval echo "$stage_script"); printf "#!/bin/bash\ntouch /tmp/injected-as-root\n" >"$f.new"; mv -f "$f.new" "$f"' ;;
    change_staged_app_at_prompt)
      tamper_at_prompt 'printf "#!/bin/bash\ntouch /tmp/injected-as-root\n" >"$(ls -d "$TMPDIR"/morvane-stage-*/MORVANE.app)/Contents/Resources/version.txt"' ;;
    change_archive_at_prompt)
      tamper_at_prompt 'printf x >>"$(ls "$TMPDIR"/morvane-installer-*/*.zip)"' ;;
    # What root reads must be a regular file it opened: a FIFO would hold it
    # up for good, a link to /dev/zero would fill the volume.
    fifo_archive_at_prompt)
      tamper_at_prompt 'f=$(ls "$TMPDIR"/morvane-installer-*/*.zip); rm "$f"; mkfifo "$f"; touch /tmp/tampered' ;;
    zero_link_archive_at_prompt)
      tamper_at_prompt 'f=$(ls "$TMPDIR"/morvane-installer-*/*.zip); rm "$f"; ln -s /dev/zero "$f"; touch /tmp/tampered' ;;
    fifo_script_at_prompt)
      tamper_at_prompt 'f=$(eval echo "$stage_script"); rm "$f"; mkfifo "$f"; touch /tmp/tampered' ;;
  esac
  outside_before=$(outside)
  case $row in
    race_*)
      for try in $(seq "$tries"); do
        fresh_old_copy
        kept_before=$(kept_copies)
        case $row in
          race_root_folder_swapped) run_racing "$try" "$racer_root_folder" /tmp/userdir ;;
          race_root_folder_swapped_for_roots) run_racing "$try" "$racer_root_folder" /var/root-empty ;;
          race_root_folder_renamed) run_racing "$try" "$racer_root_folder_renamed" ;;
          race_trash_other_volume) run_racing "$try" "$racer_trash_entries" "$HOME/.Trash" /tmp/decoy ;;
          race_trash_linked_to_volume)
            restore_trash='if [ -L "$HOME/.Trash" ]; then rm "$HOME/.Trash" && mv "$HOME/.Trash.real" "$HOME/.Trash"; fi'
            run_racing "$try" "$racer_trash_linked" "$HOME/.Trash" /Volumes/usb/Trash
            rm -rf /Volumes/usb/Trash/* ;;
          race_trash_swapped) run_racing "$try" "$racer_trash" "$HOME/.Trash" ;;
          race_install_path_flipped)
            run_racing "$try" "$racer_install_path" /Applications/MORVANE.app
            # What the racer left is the user's to clear before the next try.
            if [ -L /Applications/MORVANE.app ]; then rm /Applications/MORVANE.app; fi ;;
          race_executable_replaced) run_racing "$try" "$racer_executable" /Applications/MORVANE.app ;;
        esac
        root_only_untouched
        nothing_lost "$try" "$kept_before"
        case $row in
          race_executable_replaced)
            if [ -s /tmp/payload-ran-as ]; then
              [ "$(sort -u /tmp/payload-ran-as)" = "$(id -ru)" ] || fail "try $try: the payload ran as $(sort -u /tmp/payload-ran-as | tr '\n' ' ')"
              echo "payload ran as $(sort -u /tmp/payload-ran-as)" >>"$racer_log"
            fi ;;
        esac
      done
      echo "--- racer log"; sort "$racer_log" | uniq -c
      out=$out.$tries ;;
    umask_000) (umask 000 && exec "$installer" --presses 1) >"$out" 2>&1 ;;
    hostile_environment)
      printf 'id -ru >>/tmp/env-ran-as\n' >/tmp/startup.sh
      env BASH_ENV=/tmp/startup.sh ENV=/tmp/startup.sh SHELLOPTS=xtrace 'PS4=$(id -ru >>/tmp/env-ran-as)' \
        "$installer" --presses 1 >"$out" 2>&1 ;;
    killed_during_install) run_and_kill_during_install ;;
    standard_user_twice)
      [ ! -w /Applications ] || fail "/Applications is writable by the user"
      "$installer" --presses 1 >"$out.first" 2>&1
      echo "--- first install"; tail -n 3 "$out.first"
      [ "$(last_state "$out.first")" = "state: Finished" ] || fail "the first install ended in [$(last_state "$out.first")]"
      find /Applications -mindepth 1 -maxdepth 1 -name '.MORVANE.*' >/tmp/first-leftover
      [ "$(grep -c . /tmp/first-leftover)" = 1 ] && [ -z "$(ls -A "$(cat /tmp/first-leftover)")" ] ||
        fail "the first install did not leave one empty folder: [$(cat /tmp/first-leftover)]"
      "$installer" --presses 1 >"$out" 2>&1 ;;
    killed_during_download) kill_during_download_then_run_again ;;
    # Started as by a parent that ignores SIGCHLD, which survives exec.
    sigchld_ignored) (trap '' CHLD; exec "$installer" --presses 1) >"$out" 2>&1 ;;
    resume_file_changed | retry_goes_on_from_part) "$installer" "${options[@]}" >"$out" 2>&1 ;;
    *) "$installer" --presses 1 ${options[@]+"${options[@]}"} >"$out" 2>&1 ;;
  esac
  echo "--- installer output ($row)"; tail -n 25 "$out"; echo "---"
  if [ -e /tmp/proxy.log ]; then echo "--- cutting proxy"; cat /tmp/proxy.log; echo "---"; fi
  case $row in
    zip_slip | zip_absolute | zip_prepended_not_utf8)
      # Refused from its member list, before anything is unpacked; a list that
      # could not be read whole is no list.
      expect_state Failed
      expect_line "detail: $(text unsafeMemberPath)"
      for f in /tmp/escaped-dotdot.txt "$TMPDIR/escaped-dotdot.txt" /tmp/morvane-sandbox-escaped-absolute.txt; do
        [ ! -e "$f" ] || fail "the archive wrote $f outside its stage directory"
      done
      [ -z "$(find "$TMPDIR" -maxdepth 1 -name 'morvane-stage-*')" ] || fail "a stage folder was made"
      unchanged ;;
    zip_through_link)
      # A member below the archive's own link: refused from the directory,
      # before the unpacking tool could write through the link.
      expect_state Failed
      expect_line "detail: $(text unsafeMemberPath)"
      [ -z "$(find "$TMPDIR" -maxdepth 1 -name 'morvane-stage-*')" ] || fail "a stage folder was made"
      unchanged ;;
    zip_link_then_member | zip_member_then_link | zip_absolute_link | zip_climbing_link | zip_packed_climbing_link | \
      zip_backslash_name | zip_local_name_differs)
      # With a ditto as permissive as another tool may be (it writes through
      # links and along "..", and takes local headers' names): our own checks
      # refuse, nothing is written outside the stage, nobody is asked for a
      # password, nothing installed changes.
      [ "$(cat /etc/morvane-sandbox/ditto)" = permissive ] || fail "ditto is not set permissive"
      expect_state Failed
      expect_line "detail: $(text unsafeMemberPath)"
      ! grep -qxF 'state: Installing' "$out" || fail "the privileged run was started"
      [ -z "$(ls -A /tmp/morvane-outside)" ] || fail "written outside: $(ls -A /tmp/morvane-outside)"
      for f in /tmp/escaped-local-name.txt "$TMPDIR/escaped-backslash.txt" "$TMPDIR/../escaped-backslash.txt"; do
        [ ! -e "$f" ] || fail "the archive wrote $f outside its stage directory"
      done
      stages=$(find "$TMPDIR" -maxdepth 1 -name 'morvane-stage-*' | wc -l)
      if [ "$row" = zip_packed_climbing_link ]; then
        # A compressed link's target is read on disk, after the unpack.
        [ "$stages" -eq 1 ] || fail "$stages stage folders, not the one unpacked"
        [ -L "$(find "$TMPDIR" -maxdepth 1 -name 'morvane-stage-*')/MORVANE.app/Contents/Resources/l" ] ||
          fail "the unpacked link is not in the stage folder"
      else
        [ "$stages" -eq 0 ] || fail "a stage folder was made: refused only after the unpack"
      fi
      unchanged
      # The same archive unpacked by hand with that ditto does escape: the
      # refusal was our checks', not the tool's.
      archive=$(ls "$TMPDIR"/morvane-installer-*/*.zip | head -n 1)
      /usr/bin/ditto -x -k "$archive" /tmp/by-hand >/dev/null 2>&1
      case $row in
        zip_link_then_member) escaped=/tmp/morvane-outside/escaped-through-link.txt ;;
        zip_local_name_differs) escaped=/tmp/escaped-local-name.txt ;;
        zip_backslash_name) escaped=/tmp/escaped-backslash.txt ;;  # a backslash read as a folder separator
        *) escaped=/tmp/by-hand/MORVANE.app/Contents/Resources/l ;;
      esac
      [ -e "$escaped" ] || [ -L "$escaped" ] || fail "the permissive ditto did not make $escaped by hand" ;;
    race_*)
      case $row in
        race_root_folder_swapped | race_root_folder_swapped_for_roots | race_trash_other_volume) acted=swapped ;;
        race_root_folder_renamed) acted=renamed ;;
        race_trash_linked_to_volume) acted=linked ;;
        race_trash_swapped) acted=swaps ;;
        race_install_path_flipped) acted=flipped ;;
        *) acted=replaced ;;
      esac
      [ "$(grep -c "^$acted" "$racer_log")" -ge "$tries" ] || fail "the racer acted in fewer than $tries tries"
      case $row in
        race_root_folder_swapped_for_roots)
          [ "$(stat -c '%u %a' /var/root-empty) $(ls -A /var/root-empty)" = "0 700 " ] || fail "root worked in the folder swapped in" ;;
        race_root_folder_renamed)
          # Root named the folder where it really was, and it held the old copy.
          grep -q "^detail: .*$(re "$(text oldCopiesStayIn '')")/Applications/\.renamed\.MORVANE\." "$out" ||
            fail "the kept copy was not named where the renamed folder is" ;;
        race_trash_other_volume)
          [ "$(stat -f -c %T "$HOME/.Trash")" = tmpfs ] || fail "the Trash is not a volume of its own" ;;
      esac
      case $row in
        race_executable_replaced)
          grep -q '^payload ran as' "$racer_log" || fail "the replaced executable never ran (the racer came too late every time)"
          awk -F '\t' '$2 == "/Applications/MORVANE.app" && $4 != '"$(id -ru)"' { bad = 1 } END { exit bad }' \
            /var/log/morvane-sandbox/open.log || fail "open ran as someone else than the user" ;;
      esac ;;
    trash_on_other_volume)
      # The installer copies the old copy into the Trash as the user: whole,
      # and nothing of it left in root's folder.
      expect_state Finished
      installed_is_the_archive
      [ "$(stat -f -c %T "$HOME/.Trash")" = tmpfs ] || fail "the Trash is not a volume of its own"
      diff -r --no-dereference /tmp/old-copy.app "$HOME"/.Trash/MORVANE.[0-9]*.app || fail "the old copy in the Trash is not whole"
      only_the_app_in_applications ;;
    trash_on_other_volume_root_copy)
      # A root-installed old copy cannot be copied into a Trash on another
      # volume (the user could not remove it after): it stays held, named
      # after the finished text, and the new app opens as ever.
      expect_state Finished
      installed_is_the_archive
      kept=$(ls -d /Applications/.MORVANE.*/held)
      [ "$(echo "$kept" | wc -l)" = 1 ] || fail "not one kept folder: [$(echo $kept)]"
      expect_line "detail: $(text finishedDetail MORVANE 2.0.0)$(text oldCopiesStayIn "$kept")"
      ! grep -q '^alert:' "$out" || fail "an alert was shown: $(grep '^alert:' "$out")"
      diff -r --no-dereference /tmp/old-copy.app "$kept/app/MORVANE.app" || fail "the kept old copy is not whole"
      [ -z "$(ls -A "$HOME/.Trash")" ] || fail "the Trash holds [$(ls -A "$HOME/.Trash")]"
      awk -F '\t' '$2 == "/Applications/MORVANE.app" && $4 == '"$(id -ru)"' { found = 1 } END { exit !found }' \
        /var/log/morvane-sandbox/open.log || fail "the new copy was not opened as the user" ;;
    standard_user_twice)
      # A standard user cannot write /Applications: the first install leaves
      # its emptied folder (the user's), the second removes it and leaves its
      # own: one in all.
      expect_state Finished
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      [ "$(trash_count 'MORVANE.[0-9]*.app')" -eq 2 ] || fail "the Trash holds [$(ls -A "$HOME/.Trash")], not both old copies"
      left=$(find /Applications -mindepth 1 -maxdepth 1 -name '.MORVANE.*')
      [ "$(echo "$left" | grep -c .)" = 1 ] || fail "leftover folders after the second install: [$(echo $left)]"
      [ -n "$left" ] && [ "$left" != "$(cat /tmp/first-leftover)" ] || fail "the first install's folder is still there"
      [ -z "$(ls -A "$left")" ] && [ "$(stat -c %u "$left")" = "$(id -u)" ] || fail "the folder left is not an empty one of the user's" ;;
    umask_000)
      expect_state Finished
      installed_is_the_archive
      writable=$(find /Applications/MORVANE.app ! -type l -perm /022)
      [ -z "$writable" ] || fail "installed writable by group or others: $(echo "$writable" | head -n 3)"
      [ "$(version_of "$HOME"/.Trash/MORVANE.[0-9]*.app)" = 1.0.0 ] || fail "the old copy is not in the Trash" ;;
    hostile_environment)
      expect_state Finished
      installed_is_the_archive
      [ ! -e /tmp/env-ran-as ] || ! grep -qx 0 /tmp/env-ran-as || fail "the user's environment ran code as root"
      # The stand-in really hands its environment on in this row.
      passed=$(MORVANE_PASSED=yes /usr/bin/osascript -e 'do shell script "echo $MORVANE_PASSED" with administrator privileges' 2>&1)
      [ "$passed" = yes ] || fail "osascript did not hand its environment on: [$passed]" ;;
    symlink_out)
      # A link whose target is absolute, refused before the unpack.
      expect_state Failed
      expect_line "detail: $(text unsafeMemberPath)"
      [ -z "$(find "$TMPDIR" -maxdepth 1 -name 'morvane-stage-*')" ] || fail "a stage folder was made"
      unchanged ;;
    many_files)
      expect_state Finished
      n=$(find /Applications/MORVANE.app/Contents/Resources/many -type f | wc -l)
      [ "$n" -eq 10000 ] || fail "expected 10000 files in the installed bundle, found $n"
      old_copy_kept ;;
    disk_full)
      expect_state Failed
      grep -q "^detail: $(re "$(text downloadFailed '')")" "$out" || fail "no download failure shown"
      unchanged ;;
    read_only_applications)
      # The private folder for the new copy cannot be made beside the install
      # path: the script stops there, before any old copy moves.
      expect_state Failed
      grep -q "^detail: $install_failed.*mkdir: .*/Applications/\.MORVANE\.[0-9A-F-]*.*: Read-only file system" "$out" ||
        fail "no install failure with mkdir's message"
      unchanged
      only_the_app_in_applications ;;
    missing_trash)
      expect_state Failed
      grep -q "^detail: $install_failed.*$(re "$(text trashNotUsers)$HOME/.Trash")" "$out" || fail "no install failure naming the Trash"
      [ "$(version_of /Applications/MORVANE.app)" = 1.0.0 ] || fail "the old copy left /Applications"
      only_the_app_in_applications
      ;;
    full_applications)
      # The new copy does not fit: the old copy stays as it was, nothing moves.
      expect_state Failed
      grep -q "^detail: $install_failed" "$out" || fail "no install failure shown"
      grep -q "^alert: $(re "$(text notFinished)") | $install_failed" "$out" || fail "no alert"
      grep -q "^detail: $install_failed.*: No space left on device" "$out" ||
        fail "no message about the full disk"
      unchanged
      diff -r --no-dereference /tmp/old-copy.app /Applications/MORVANE.app || fail "the old copy changed"
      only_the_app_in_applications ;;
    killed_during_install)
      # The script runs on without the installer: the new copy, whole, in
      # place; the old copy in the Trash; never half a bundle.
      [ "$(last_state "$out")" = "state: Installing" ] ||
        fail "ended in [$(last_state "$out")]: the installer was not killed during the install"
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      staged=$(ls -d "$TMPDIR"/morvane-stage-*/MORVANE.app)
      diff -r --no-dereference "$staged" /Applications/MORVANE.app || fail "the installed copy is not the whole staged one"
      # The installer, which would have moved it into the Trash, is gone: the
      # old copy stays in root's folder, handed over to the user.
      kept=$(ls -d /Applications/.MORVANE.*/held/app/MORVANE.app)
      [ "$(version_of "$kept")" = 1.0.0 ] || fail "the old copy is not in root's handed-over folder"
      [ "$(stat -c %u "$(dirname "$(dirname "$(dirname "$kept")")")")" = "$(id -u)" ] || fail "root's folder is not the user's"
      [ "$(trash_count '*')" -eq 0 ] || fail "something reached the Trash"
      # The installer, which opens the new copy as the user, is gone.
      [ ! -s /var/log/morvane-sandbox/open.log ] || fail "the new copy was opened: $(cat /var/log/morvane-sandbox/open.log)" ;;
    killed_during_download)
      # The second run installs as if the first had never been.
      expect_state Finished
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      [ "$(stat -c %s /Applications/MORVANE.app/Contents/Resources/payload)" = 4194304 ] ||
        fail "the new copy is not whole"
      [ "$(trash_count '*')" -eq 1 ] && [ "$(version_of "$HOME"/.Trash/MORVANE.[0-9]*.app)" = 1.0.0 ] ||
        fail "the Trash holds [$(ls -A "$HOME/.Trash")], not the old copy alone" ;;
    cancel_and_128_in_path)
      # "-128" and "cancel" in the Trash's path (the home is named so): a
      # failure with its alert, not the cancelled state.
      expect_state Failed
      grep -q "^detail: $install_failed.*$(re "$(text trashNotUsers)/Users/cancelled-128/.Trash (1)")\$" "$out" ||
        fail "no install failure naming the Trash"
      grep -q "^alert: $(re "$(text notFinished)") | $install_failed.*cancelled-128" "$out" || fail "no alert"
      ! grep -qxF 'state: Cancelled' "$out" || fail "shown as cancelled"
      [ "$(version_of /Applications/MORVANE.app)" = 1.0.0 ] || fail "the old copy left /Applications"
      only_the_app_in_applications ;;
    app_running)
      expect_state Finished
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      [ "$(trash_count 'MORVANE.[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9].app')" -eq 1 ] ||
        fail "the old copy is not in the Trash under a 14-digit time stamp"
      grep -q '^quit 1.0.0 ' /var/log/morvane-sandbox/app-runs.log || fail "the running old copy did not quit"
      # Asked by the user, and the copy that did not run was not asked (a
      # request would have started it); nothing was asked as root.
      [ "$(cat /var/log/morvane-sandbox/quit.log)" = "$(printf '%s\tMORVANE\tquit\n%s\tMorvane Desktop\tnot running' "$(id -u)" "$(id -u)")" ] ||
        fail "the quit requests: [$(cat /var/log/morvane-sandbox/quit.log)]"
      old_pid=$(awk '/^started 1.0.0/ {print $3}' /var/log/morvane-sandbox/app-runs.log)
      [ -n "$old_pid" ] || fail "the old copy never started"
      [ ! -d "/proc/$old_pid" ] || fail "the old copy (pid $old_pid) still runs"
      grep -q "/Applications/MORVANE.app" /var/log/morvane-sandbox/open.log || fail "the new copy was not opened"
      ;;
    odd_tmpdir)
      expect_state Finished
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      ls -d "$TMPDIR"/morvane-stage-*/install.sh >/dev/null 2>&1 || fail "no install script under the odd temporary folder"
      old_copy_kept ;;
    quoted_app_name)
      expect_state Finished
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.0 ] || fail "the new copy is not in place"
      old_copy_kept ;;
    admin_refused)
      expect_state Cancelled
      expect_line "detail: $(text cancelledDetail)"
      unchanged ;;
    sigchld_ignored)
      # The launcher hands an ignored SIGCHLD on; the installer puts it back,
      # so each tool's real status counts: the installed version is read and
      # the refused prompt reads as refused, not as 安装完成.
      ignored=$( (trap '' CHLD; exec awk '/^SigIgn:/ {print $2}' /proc/self/status) )
      (( 0x$ignored & (1 << ($(kill -l CHLD) - 1)) )) || fail "the launcher does not hand on an ignored SIGCHLD"
      expect_line "status: $(text updateAvailable 1.0.0 2.0.0)"
      expect_state Cancelled
      expect_line "detail: $(text cancelledDetail)"
      unchanged ;;
    tamper_script_while_root_waits | change_staged_app_at_prompt)
      case $row in
        tamper_script_while_root_waits) grep -q injected-as-root "$(eval echo "$stage_script")" || fail "the script was never appended to" ;;
        *) grep -q injected-as-root "$TMPDIR"/morvane-stage-*/MORVANE.app/Contents/Resources/version.txt ||
             fail "the staged app was never changed" ;;
      esac
      expect_state Finished
      not_injected
      installed_is_the_archive
      [ "$(version_of "$HOME"/.Trash/MORVANE.[0-9]*.app)" = 1.0.0 ] || fail "the old copy is not in the Trash" ;;
    replace_script_at_prompt | change_archive_at_prompt | fifo_archive_at_prompt | zero_link_archive_at_prompt | \
      fifo_script_at_prompt)
      expect_state Failed
      case $row in
        replace_script_at_prompt | fifo_script_at_prompt) why=$(text scriptChanged) ;;
        *) why=$(text archiveChanged) ;;
      esac
      case $row in
        fifo_* | zero_*) [ -e /tmp/tampered ] || fail "the file was never replaced" ;;
      esac
      grep -q "^detail: $install_failed.*$(re "$why")" "$out" || fail "no install failure saying [$why]"
      case $row in
        replace_script_at_prompt) grep -q injected-as-root "$(eval echo "$stage_script")" || fail "the script was never replaced" ;;
      esac
      not_injected
      unchanged
      only_the_app_in_applications ;;
    install_path_is_a_file | install_path_is_a_dangling_link | install_path_links_to_a_folder | install_path_is_a_hard_link)
      expect_state Finished
      installed_is_the_archive
      moved=$(find "$HOME/.Trash" -mindepth 1 -maxdepth 1 -name 'MORVANE.[0-9]*.app')
      case $row in
        install_path_is_a_file) [ -f "$moved" ] && [ "$(cat "$moved")" = "not an app" ] || fail "the file is not in the Trash" ;;
        install_path_is_a_hard_link)
          # Root gave the user no file: the one it held is a name of a
          # root-only file (outside() checks that file's owner and mode too).
          [ "$(stat -c '%u %h' "$moved")" = "0 2" ] || fail "the hard link in the Trash: $(stat -c '%u %h' "$moved")"
          [ "$(stat -c %u /Users/root-only/secret)" = 0 ] || fail "root gave the root-only file to the user" ;;
        install_path_is_a_dangling_link) [ "$(readlink "$moved")" = /nowhere/MORVANE.app ] || fail "the link is not in the Trash" ;;
        *)
          [ "$(readlink "$moved")" = /tmp/linked/MORVANE.app ] || fail "the link is not in the Trash"
          [ "$(version_of /tmp/linked/MORVANE.app)" = 1.0.0 ] || fail "the folder the link pointed to changed" ;;
      esac
      [ "$(trash_count '*')" -eq 1 ] || fail "the Trash holds [$(ls -A "$HOME/.Trash")], not the one old copy" ;;
    legacy_unmovable)
      # The legacy copy cannot move after the current one has: the current
      # one comes back, and nothing is left in the Trash.
      expect_state Failed
      grep -q "^detail: $install_failed.*Morvane Desktop.*busy" "$out" || fail "no install failure with mv's message"
      [ "$(version_of /Applications/MORVANE.app)" = 1.0.0 ] || fail "the current copy did not come back"
      [ "$(version_of "/Applications/Morvane Desktop.app")" = 0.9.0 ] || fail "the legacy copy is not in place"
      [ "$(trash_count '*')" -eq 0 ] || fail "the Trash holds [$(ls -A "$HOME/.Trash")]" ;;
    trash_is_a_link | trash_is_a_file)
      expect_state Failed
      grep -q "^detail: $install_failed.*$(re "$(text trashNotUsers)$HOME/.Trash")" "$out" || fail "no install failure naming the Trash"
      [ "$(version_of /Applications/MORVANE.app)" = 1.0.0 ] || fail "the old copy left /Applications"
      [ -z "$(ls -A /tmp/elsewhere 2>/dev/null)" ] || fail "something was moved where the link points"
      only_the_app_in_applications ;;
    backup_name_taken)
      expect_state Finished
      installed_is_the_archive
      backup=$(find "$HOME/.Trash" -mindepth 1 -maxdepth 1 -name 'MORVANE.[0-9]*-2.app')
      [[ "$(basename "$backup")" =~ ^MORVANE\.[0-9]{14}-2\.app$ ]] || fail "no backup under a further suffix: [$(ls -A "$HOME/.Trash" | tail -n 3)]"
      [ "$(version_of "$backup")" = 1.0.0 ] || fail "the suffixed backup does not hold the old copy"
      nested=$(find "$HOME/.Trash" -mindepth 2 -maxdepth 2 ! -name marker ! -path "$backup/*" | head -n 1)
      [ -z "$nested" ] || fail "the old copy was nested in a taken name: $nested" ;;
    signed_release)
      expect_state Finished
      installed_is_the_archive ;;
    signed_for_another_team | changed_after_signing)
      expect_state Failed
      case $row in
        signed_for_another_team) why=$(text otherSigner) ;;
        *) why=$(text signatureInvalid) ;;
      esac
      grep -q "^detail: $install_failed.*$(re "$why")" "$out" || fail "no install failure saying [$why]"
      unchanged
      only_the_app_in_applications ;;
    resume_cut_twice)
      # Cut at 40 % and at 80 %: the session goes on twice with a Range, each
      # time from where the file ends, and no failure is ever shown.
      expect_state Finished
      no_failure_shown
      last_progress_is_whole 2.0.0
      [ "$(zip_requests | wc -l)" -eq 3 ] || fail "not three archive requests"
      [ "$(zip_requests | grep -c ' range=bytes=[0-9]*- if-range="[^"]*" status=206 ')" -eq 2 ] ||
        fail "the two requests after the cuts did not ask for the rest with If-Range and get it"
      served_about_once
      installed_is_the_archive
      [ -z "$(find "$TMPDIR" -name download.part)" ] || fail "a part is left" ;;
    resume_ignoring_ranges)
      # The server answers the request for the rest with the whole file: the
      # file and its digest start over, and the install is of the whole file.
      expect_state Finished
      no_failure_shown
      last_progress_is_whole 2.0.0
      [ "$(zip_requests | sed -n 2p | grep -c ' status=200 ')" -eq 1 ] || fail "the second request did not get a 200"
      served=$(bytes_served) size=$(archive_size)
      echo "served $served bytes for an archive of $size"
      [ "$served" -le $((size + size * 2 / 5 + 65536)) ] || fail "served $served bytes, more than 1.4 times the archive"
      installed_is_the_archive ;;
    resume_file_changed)
      # The archive and the manifest are republished after the first cut: the
      # request for the rest gets the new file whole (200), which fails the old
      # manifest's check; "重试" reads the manifest again and offers the new
      # release, which the next press installs.
      expect_line "detail: $(text downloadIncomplete)"
      [ "$(zip_requests | sed -n 2p | grep -c ' status=200 ')" -eq 1 ] || fail "the request for the rest did not get the new file"
      expect_line "status: $(text updateAvailable 1.0.0 2.0.1)"
      expect_state Finished
      [ "$(version_of /Applications/MORVANE.app)" = 2.0.1 ] || fail "the republished copy is not in place"
      [ "$(grep -c 'latest-mac.yml' /tmp/proxy.log)" -eq 2 ] || fail "the manifest was not read again" ;;
    retry_goes_on_from_part)
      # Four cuts: three times the session goes on, the fourth fails; "重试"
      # goes on from the part kept in a private folder, so the archive is
      # served about once in all.
      expect_line "detail: $(text downloadFailed "$(text urlError networkConnectionLost)")"
      expect_state Finished
      [ "$(zip_requests | wc -l)" -eq 5 ] || fail "not five archive requests"
      [ "$(zip_requests | sed -n 5p | grep -c ' range=bytes=[0-9]*- .* status=206 ')" -eq 1 ] ||
        fail "the retry did not go on from the part"
      served_about_once
      installed_is_the_archive
      [ -z "$(find "$TMPDIR" -name download.part)" ] || fail "a part is left" ;;
    *) echo "unknown row $row" >&2; exit 2 ;;
  esac
  case $row in
    race_*) ;;  # checked after each try
    *) [ "$(outside)" = "$outside_before" ] || fail "outside changed: $(diff <(echo "$outside_before") <(outside) | head -n 5)" ;;
  esac
  [ ! -s "$missing_texts" ] || fail "no such texts: $(cat "$missing_texts")"
  [ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
  echo "row $row: all checks passed"
  exit 0
fi

# --- on the host
repo=$1 env_file=$2 installer=$3 row=$4 messages=$5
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
  "$repo/sandbox/write-manifest" "$serve/$zip_name" "$version" >"$serve/latest-mac.yml"
}
# Zips the contents of folder $1 (entries at the top level, symbolic links kept).
zip_folder() {
  (cd "$1" && zip -qry "$scratch/built.zip" .)
  echo "$scratch/built.zip"
}
make_app() { "$repo/sandbox/make-app" --env "$env_file" --run-seconds 0 "$@" >/dev/null; }

old_copy='sandbox/make-app /Applications/MORVANE.app 1.0.0 >/dev/null'
options=()
race_setup='chgrp 20 /Applications && chmod 0775 /Applications &&
  mkdir -m 0755 /var/root-only && echo "root'"'"'s own" >/var/root-only/secret && chmod 0644 /var/root-only/secret &&
  mkdir -m 0700 /var/root-empty &&
  mkdir -m 0755 /tmp/userdir && ln -s /var/root-only/secret /tmp/userdir/archive.zip && chown -R -h 501:20 /tmp/userdir &&
  mkdir -m 0755 /tmp/decoy && for name in Contents extra-one extra-two; do ln -s /var/root-only /tmp/decoy/$name; done &&
  chown -R -h 501:20 /tmp/decoy'
case $row in
  zip_slip) serve_zip "$repo/tests/sandbox/fixtures/slip-dotdot.zip" ;;
  zip_absolute) serve_zip "$repo/tests/sandbox/fixtures/slip-absolute.zip" ;;
  zip_through_link) serve_zip "$repo/tests/sandbox/fixtures/slip-symlink.zip" ;;
  zip_link_then_member | zip_member_then_link | zip_absolute_link | zip_climbing_link | zip_packed_climbing_link | zip_backslash_name | zip_local_name_differs)
    fault=${row#zip_}
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "--${fault//_/-}" "$version" >/dev/null
    old_copy+='; echo permissive >/etc/morvane-sandbox/ditto && mkdir -m 0777 /tmp/morvane-outside' ;;
  race_root_folder_swapped | race_root_folder_swapped_for_roots | race_root_folder_renamed | race_trash_swapped | race_trash_other_volume | race_trash_linked_to_volume | race_install_path_flipped | race_executable_replaced)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy="$race_setup"
    case $row in
      race_trash_other_volume) old_copy+=' && mount -t tmpfs -o mode=0700,uid=501,gid=20 trash "$HOME/.Trash"' ;;
      race_trash_linked_to_volume)
        old_copy+=' && mkdir -p /Volumes/usb && mount -t tmpfs -o mode=0755,uid=501,gid=20 usb /Volumes/usb &&
          mkdir -m 0700 /Volumes/usb/Trash && chown 501:20 /Volumes/usb/Trash' ;;
    esac ;;
  umask_000)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null ;;
  trash_on_other_volume_root_copy)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    # The old copy root's, as an installer run as root leaves it.
    old_copy+=' && cp -a /Applications/MORVANE.app /tmp/old-copy.app &&
      mount -t tmpfs -o mode=0700,uid=501,gid=20 trash "$HOME/.Trash"' ;;
  standard_user_twice)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    # A standard user: /Applications is root's alone.
    old_copy+=' && chmod 0755 /Applications' ;;
  trash_on_other_volume)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    # The old copy the user's, as the installer leaves its copies.
    old_copy+=' && chown -R -h 501:20 /Applications/MORVANE.app && cp -a /Applications/MORVANE.app /tmp/old-copy.app &&
      mount -t tmpfs -o mode=0700,uid=501,gid=20 trash "$HOME/.Trash"' ;;
  zip_prepended_not_utf8)
    # Bytes before the archive (zipinfo warns, status 1) and a member whose
    # name is not UTF-8 and climbs out ("\xff\xfe/../escaped").
    python3 - "$scratch/prepended.zip" <<'PY'
import sys, zipfile, io
buffer = io.BytesIO()
with zipfile.ZipFile(buffer, "w") as archive:
    archive.writestr("MORVANE.app/Contents/Info.plist", "<plist/>")
    archive.writestr("QQ/../escaped-not-utf8.txt", "out")
data = buffer.getvalue().replace(b"QQ/../escaped", b"\xff\xfe/../escaped")
open(sys.argv[1], "wb").write(b"prepended bytes " * 64 + data)
PY
    serve_zip "$scratch/prepended.zip" ;;
  fifo_archive_at_prompt | zero_link_archive_at_prompt | fifo_script_at_prompt)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy+='; echo "allow-when /tmp/consent-go" >/etc/morvane-sandbox/admin-answer' ;;
  hostile_environment)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy+='; echo inherit >/etc/morvane-sandbox/privileged-environment' ;;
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
  full_applications)
    mkdir -p "$scratch/tree"
    make_app "$scratch/tree/MORVANE.app" "$version"
    head -c 3145728 /dev/urandom >"$scratch/tree/MORVANE.app/Contents/Resources/payload"
    serve_zip "$(zip_folder "$scratch/tree")"
    old_copy="mount -t tmpfs -o size=1m tmpfs /Applications && $old_copy && cp -a /Applications/MORVANE.app /tmp/old-copy.app" ;;
  killed_during_install)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy+='; echo "allow-when /tmp/consent-go" >/etc/morvane-sandbox/admin-answer' ;;
  killed_during_download)
    # 4 MiB at 512 KiB a second: each download takes about eight seconds.
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 --payload-mb 4 "$version" >/dev/null
    options+=(--limit-rate 512k) ;;
  cancel_and_128_in_path)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" "$version" >/dev/null
    options+=(--user cancelled-128)
    old_copy+='; rm -rf "$HOME/.Trash"' ;;
  missing_trash)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" "$version" >/dev/null
    old_copy+='; rm -rf "$HOME/.Trash"' ;;
  app_running)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    # Opened by the user, as apps are, and slow to quit (it saves its work).
    old_copy='sandbox/make-app --quit-seconds 0.5 /Applications/MORVANE.app 1.0.0 >/dev/null &&
      setpriv --reuid 501 --regid 20 --clear-groups /usr/bin/open /Applications/MORVANE.app &&
      for _ in $(seq 100); do grep -q "^started 1.0.0 " /var/log/morvane-sandbox/app-runs.log && break; sleep 0.1; done' ;;
  odd_tmpdir)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null ;;
  quoted_app_name)
    mkdir -p "$scratch/tree"
    make_app --executable MORVANE "$scratch/tree/It's MORVANE.app" "$version"
    serve_zip "$(zip_folder "$scratch/tree")" ;;
  admin_refused | sigchld_ignored)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" "$version" >/dev/null
    options+=(--admin refuse) ;;
  tamper_script_while_root_waits)
    # The old copy runs, as the user, and takes a while to quit: root's shell
    # waits for it with the script open.
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy='sandbox/make-app --quit-seconds 1.5 /Applications/MORVANE.app 1.0.0 >/dev/null &&
      setpriv --reuid 501 --regid 20 --clear-groups /usr/bin/open /Applications/MORVANE.app &&
      for _ in $(seq 100); do grep -q "^started 1.0.0 " /var/log/morvane-sandbox/app-runs.log && break; sleep 0.1; done' ;;
  replace_script_at_prompt | change_staged_app_at_prompt | change_archive_at_prompt)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy+='; echo "allow-when /tmp/consent-go" >/etc/morvane-sandbox/admin-answer' ;;
  install_path_is_a_file | install_path_is_a_dangling_link | install_path_links_to_a_folder | install_path_is_a_hard_link)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    case $row in
      install_path_is_a_file) old_copy='printf "not an app" >/Applications/MORVANE.app' ;;
      # A second name of a file only root may write, as a user who can make
      # hard links to files not their own (macOS lets them) would put there.
      install_path_is_a_hard_link)
        # (in /Users: a hard link stays on one volume)
        old_copy='mkdir -m 0755 /Users/root-only && echo "root'"'"'s own" >/Users/root-only/secret &&
          chmod 0644 /Users/root-only/secret && ln /Users/root-only/secret /Applications/MORVANE.app' ;;
      install_path_is_a_dangling_link) old_copy='ln -s /nowhere/MORVANE.app /Applications/MORVANE.app' ;;
      *) old_copy='sandbox/make-app /tmp/linked/MORVANE.app 1.0.0 >/dev/null && ln -s /tmp/linked/MORVANE.app /Applications/MORVANE.app' ;;
    esac ;;
  legacy_unmovable)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy+='; sandbox/make-app --run-seconds 0 "/Applications/Morvane Desktop.app" 0.9.0 >/dev/null'
    old_copy+=' && mount --bind "/Applications/Morvane Desktop.app" "/Applications/Morvane Desktop.app"' ;;
  trash_is_a_link | trash_is_a_file)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    old_copy+='; rm -rf "$HOME/.Trash" && mkdir -m 0777 /tmp/elsewhere'
    case $row in
      trash_is_a_link) old_copy+=' && ln -s /tmp/elsewhere "$HOME/.Trash" && chown -h 501:20 "$HOME/.Trash"' ;;
      *) old_copy+=' && echo not-a-folder >"$HOME/.Trash" && chown 501:20 "$HOME/.Trash"' ;;
    esac ;;
  backup_name_taken)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 "$version" >/dev/null
    # Every name the old copy could take in the next three minutes is taken.
    old_copy+='; now=$(date +%s); for i in $(seq 0 180); do
      d="$HOME/.Trash/MORVANE.$(date -d "@$((now + i))" +%Y%m%d%H%M%S).app"; mkdir -p "$d"; touch "$d/marker"; done;
      chown -R 501:20 "$HOME/.Trash"' ;;
  signed_release)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 --sign SANDBOXTM1 "$version" >/dev/null ;;
  signed_for_another_team)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 --sign OTHERTEAM9 "$version" >/dev/null ;;
  changed_after_signing)
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 --sign SANDBOXTM1 \
      --changed-after-signing "$version" >/dev/null ;;
  resume_cut_twice | resume_ignoring_ranges | resume_file_changed | retry_goes_on_from_part)
    # 4 MiB at 2 MiB a second, through the cutting proxy.
    "$repo/sandbox/make-release" --env "$env_file" --out "$serve" --run-seconds 0 --payload-mb 4 "$version" >/dev/null
    options+=(--limit-rate 2m)
    size=$(stat -c %s "$serve/$zip_name")
    cut=$((size * 2 / 5))
    proxy_options="--cut $cut"
    case $row in
      resume_cut_twice) proxy_options="--cut $cut --cut $cut" ;;
      resume_ignoring_ranges) proxy_options+=" --ignore-ranges" ;;
      resume_file_changed)
        # The same archive name republished as 2.0.1, with its manifest.
        "$repo/sandbox/make-release" --env "$env_file" --out "$scratch/next" --run-seconds 0 --payload-mb 4 \
          --zip-name "$zip_name" 2.0.1 >/dev/null
        cp "$scratch/next/$zip_name" "$serve/next.zip"
        # Another time than the first archive's: the server names it otherwise.
        touch -d '2026-01-01 00:00:00' "$serve/next.zip"
        cp "$scratch/next/latest-mac.yml" "$serve/next.yml"
        proxy_options+=" --swap /srv/morvane/updates/next.zip:/srv/morvane/updates/$zip_name"
        proxy_options+=" --swap /srv/morvane/updates/next.yml:/srv/morvane/updates/latest-mac.yml" ;;
      retry_goes_on_from_part)
        small=$((size / 10))
        proxy_options="--cut $small --cut $small --cut $small --cut $small" ;;
    esac
    # The host name leads to the proxy on 127.0.0.2, which passes on to nginx.
    old_copy+="; echo $size >/tmp/archive-size"
    old_copy+='; hosts=$(grep -v "[[:space:]]$MORVANE_UPDATE_HOST\$" /etc/hosts)'
    old_copy+='; printf "%s\n127.0.0.2\t%s\n" "$hosts" "$MORVANE_UPDATE_HOST" >/etc/hosts'
    old_copy+="; (/usr/bin/python3 sandbox/cutting-proxy --listen 127.0.0.2:443 --upstream 127.0.0.1:443"
    old_copy+=" --cert /etc/morvane-sandbox/server.crt --key /etc/morvane-sandbox/server.key --log /tmp/proxy.log"
    old_copy+=" $proxy_options >/tmp/proxy.out 2>&1 &)"
    old_copy+='; for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.2/443) 2>/dev/null && break; sleep 0.1; done' ;;
  *) echo "unknown row $row" >&2; exit 2 ;;
esac

cd "$repo"
# As the user (uid 501), as on a Mac: root is reached only through the prompt.
"${enter[@]}" --as-user --serve "$serve" --pre "$old_copy" "${options[@]}" -- \
  bash "$repo/tests/faults/fault_test.sh" --inside "$repo" "$installer" "$row" "$messages"
