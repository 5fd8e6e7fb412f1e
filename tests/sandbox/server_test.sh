#!/usr/bin/env bash
# The update server: verified HTTPS by host name inside, no such name outside.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
host=$MORVANE_UPDATE_HOST

"$repo/sandbox/make-release" --env "$env_file" --out "$scratch/srv" 3.1.4 >/dev/null
manifest=$(cat "$scratch/srv/latest-mac.yml")
digest=$(sed -n 's/^sha512: //p' "$scratch/srv/latest-mac.yml")
blockmap_digest=$(openssl dgst -sha256 -r <"$scratch/srv/MORVANE-3.1.4-mac.zip.blockmap" | cut -d' ' -f1)
range_digest=$(tail -c +101 "$scratch/srv/MORVANE-3.1.4-mac.zip" | head -c 100 | openssl dgst -sha256 -r | cut -d' ' -f1)

if getent hosts "$host" >/dev/null; then
  fail "the host itself resolves $host"
fi
status=0
curl -sS --max-time 10 "https://$host/updates/latest-mac.yml" >/dev/null 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "curl on the host reached https://$host/"

inside=$("${enter[@]}" --serve "$scratch/srv" -- bash -c '
  host=$1
  echo "manifest<<"
  curl -fsS "https://$host/updates/latest-mac.yml"
  echo ">>"
  echo "digest $(curl -fsS "https://$host/updates/MORVANE-3.1.4-mac.zip" | openssl dgst -sha512 -binary | base64 -w0)"
  # Verification is on: the certificate does not name the address.
  curl -fsS "https://127.0.0.1/updates/latest-mac.yml" >/dev/null 2>&1; echo "by-address $?"
  curl -sS -o /dev/null -w "missing %{http_code}\n" "https://$host/updates/nothing-here.zip"
  echo "blockmap $(curl -fsS "https://$host/updates/MORVANE-3.1.4-mac.zip.blockmap" | openssl dgst -sha256 -r | cut -d" " -f1)"
  curl -fsS -r 100-199 -o "$HOME/range" -w "range %{http_code} " "https://$host/updates/MORVANE-3.1.4-mac.zip"
  openssl dgst -sha256 -r <"$HOME/range" | cut -d" " -f1
' sandbox-test "$host" 2>&1) || fail "the sandbox run failed: $inside"

expect_eq "manifest fetched by name" "$manifest" "$(sed -n '/^manifest<</,/^>>/p' <<<"$inside" | sed '1d;$d')"
expect_eq "archive fetched whole" "digest $digest" "$(grep '^digest ' <<<"$inside")"
expect_eq "an address that the certificate does not name is refused (curl: 60)" "by-address 60" \
  "$(grep '^by-address ' <<<"$inside")"
expect_eq "a missing file is a 404" "missing 404" "$(grep '^missing ' <<<"$inside")"
expect_eq "the blockmap served beside the archive" "blockmap $blockmap_digest" "$(grep '^blockmap ' <<<"$inside")"
expect_eq "a range of the archive (206)" "range 206 $range_digest" "$(grep '^range ' <<<"$inside")"

# --manifest-rate holds for the manifest alone: at one byte a second it cannot
# arrive within three seconds, while the archive comes whole at the other rate.
rates=$("${enter[@]}" --serve "$scratch/srv" --limit-rate 1m --manifest-rate 1 -- bash -c '
  curl -fsS --max-time 3 -o /dev/null "https://$1/updates/latest-mac.yml" 2>/dev/null; echo "manifest $?"
  echo "digest $(curl -fsS --max-time 60 "https://$1/updates/MORVANE-3.1.4-mac.zip" | openssl dgst -sha512 -binary | base64 -w0)"
' sandbox-test "$host" 2>&1) || fail "the sandbox run with rates failed: $rates"
expect_eq "the manifest at its own rate (curl: 28, timed out)" "manifest 28" "$(grep '^manifest ' <<<"$rates")"
expect_eq "the archive at the other rate" "digest $digest" "$(grep '^digest ' <<<"$rates")"
finish
