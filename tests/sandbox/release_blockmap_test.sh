#!/usr/bin/env bash
# The blockmaps that make-release writes beside its archives, without a
# sandbox: their shape, that they describe the archive's bytes, that an update
# of a few percent of the bundle changes few of their blocks, the lie of
# --lying-blockmap, and the manifest's blockMapSize.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

release() { # out version [options...]
  local out=$1 version=$2
  shift 2
  "$repo/sandbox/make-release" --env "$env_file" --out "$scratch/$out" --run-seconds 0 "$@" "$version" >/dev/null
}
release old 2.0.0 --payload-mb 4 --payload-seed bundle
release new 2.0.1 --payload-mb 4 --payload-seed bundle --change-percent 5
release lying 2.0.1 --payload-mb 4 --payload-seed bundle --change-percent 5 --lying-blockmap
release short 1.0.0 --wrong-blockmap-size --quoted

# What each blockmap says of its archive, one "KEY VALUE" line each.
describe() { # folder version [previous folder]
  python3 - "$scratch/$1/MORVANE-$2-mac.zip" "$scratch/$1/latest-mac.yml" "${3:+$scratch/$3/MORVANE-2.0.0-mac.zip}" <<'PY'
import base64, gzip, hashlib, json, re, sys, os
archive, manifest, previous = sys.argv[1:4]
raw = open(archive + ".blockmap", "rb").read()
doc = json.loads(gzip.decompress(raw))
files = doc["files"]
print("shape", doc["version"], len(files), files[0]["name"], files[0]["offset"],
      len(files[0]["checksums"]) == len(files[0]["sizes"]))
data = open(archive, "rb").read()
print("adds-up", sum(files[0]["sizes"]) == len(data))
print("sizes-in-range", all(8192 <= s <= 131072 for s in files[0]["sizes"][:-1]) and 0 < files[0]["sizes"][-1] <= 131072)
offset, wrong = 0, []
for checksum, size in zip(files[0]["checksums"], files[0]["sizes"]):
    if base64.b64encode(hashlib.sha256(data[offset:offset + size]).digest()[:18]).decode() != checksum:
        wrong.append((checksum, size))
    offset += size
print("not-matching", len(wrong))
sizes = re.findall(r'blockMapSize: "?(\d+)"?', open(manifest).read())
print("manifest-blockmap-size", int(sizes[0]) - len(raw) if sizes else "none")
if previous:
    old = json.loads(gzip.decompress(open(previous + ".blockmap", "rb").read()))["files"][0]
    known = set(zip(old["checksums"], old["sizes"]))
    fresh = sum(s for c, s in zip(files[0]["checksums"], files[0]["sizes"]) if (c, s) not in known)
    print("fresh-bytes", fresh)
    print("lies-that-match-the-old", sum(1 for w in wrong if w in known))
PY
}

old=$(describe old 2.0.0)
expect_contains "the blockmap's shape" "shape 2 1 file 0 True" "$old"
expect_contains "its blocks add up to the archive" "adds-up True" "$old"
expect_contains "its blocks are 8 to 128 KiB" "sizes-in-range True" "$old"
expect_contains "each checksum is its block's" "not-matching 0" "$old"
expect_contains "the manifest gives its length" "manifest-blockmap-size 0" "$old"

new=$(describe new 2.0.1 old)
expect_contains "the update's blockmap matches its archive" "not-matching 0" "$new"
# 5 % of 4 MiB changed, in four runs: each run touches at most two blocks
# more than it covers, and the zip's headers and small files a few.
fresh=$(sed -n 's/^fresh-bytes //p' <<<"$new")
changed=$((4 * 1048576 * 5 / 100))
if [ -z "$fresh" ] || [ "$fresh" -lt "$changed" ] || [ "$fresh" -gt $((changed + 12 * 131072)) ]; then
  fail "an update of 5 % of the bundle has $fresh bytes in new blocks (changed: $changed)"
fi

lying=$(describe lying 2.0.1 old)
expect_contains "the lying blockmap still adds up" "adds-up True" "$lying"
not_matching=$(sed -n 's/^not-matching //p' <<<"$lying")
lies=$(sed -n 's/^lies-that-match-the-old //p' <<<"$lying")
[ "${not_matching:-0}" -gt 0 ] || fail "the lying blockmap matches its archive"
# The lie is one the installer acts on: blocks the old archive has, claimed
# for bytes that changed (the others hold the zip's checks of the payload).
[ "${lies:-0}" -gt 0 ] && [ "$lies" -ge $((not_matching - 4)) ] ||
  fail "of the lying blockmap's $not_matching wrong checksums only ${lies:-0} are the old archive's"

expect_contains "a blockMapSize one byte short" "manifest-blockmap-size -1" "$(describe short 1.0.0)"
grep -q 'blockMapSize: "' "$scratch/short/latest-mac.yml" || fail "--quoted leaves blockMapSize unquoted"

# The same archive gives the same blockmap.
"$tools/make-blockmap" "$scratch/old/MORVANE-2.0.0-mac.zip" "$scratch/again.blockmap"
cmp -s "$scratch/again.blockmap" "$scratch/old/MORVANE-2.0.0-mac.zip.blockmap" ||
  fail "make-blockmap gave another blockmap for the same archive"

# Without a blockmap: none served (an earlier one of the name removed), none
# in the manifest.
release old 2.0.0 --no-blockmap
[ ! -e "$scratch/old/MORVANE-2.0.0-mac.zip.blockmap" ] || fail "--no-blockmap left a blockmap served"
! grep -q blockMapSize "$scratch/old/latest-mac.yml" || fail "--no-blockmap left blockMapSize in the manifest"
finish
