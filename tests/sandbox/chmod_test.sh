#!/usr/bin/env bash
# The chmod stand-in, inside the sandbox: -N removes a file's access control
# list (here its POSIX ACL), every other form is the system's own chmod.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
need_sandbox
cd "$repo"
out=$("${enter[@]}" -- bash -c '
set -u
f=$(mktemp -d /tmp/chmod-XXXXXX)
touch "$f/file" "$f/other"
mkdir "$f/folder"
# An ACL that lets uid 502 write: user::rwx user:502:rw- group::r-x mask::rwx other::r-x
python3 - "$f/file" "$f/folder" <<"PY"
import os, struct, sys
entry = lambda tag, perm, uid=0xFFFFFFFF: struct.pack("<HHI", tag, perm, uid)
acl = struct.pack("<I", 2) + entry(1, 7) + entry(2, 6, 502) + entry(4, 5) + entry(0x10, 7) + entry(0x20, 5)
for path in sys.argv[1:]:
    os.setxattr(path, "system.posix_acl_access", acl)
os.setxattr(sys.argv[2], "system.posix_acl_default", acl)
PY
acls() { python3 -c "import os, sys; print(\",\".join(sorted(n for n in os.listxattr(sys.argv[1]) if \"posix_acl\" in n)))" "$1"; }
echo "before: $(acls "$f/file") $(acls "$f/folder")"
/bin/chmod -N "$f/file" "$f/folder" "$f/other"; echo "-N: $?"
echo "after: [$(acls "$f/file")] [$(acls "$f/folder")]"
cd "$f"
/bin/chmod -N missing 2>err; echo "-N missing: $? $(cat err)"
/bin/chmod 0751 "$f/other"; echo "numeric: $? $(stat -c %a "$f/other")"
/bin/chmod 6777 "$f/other" && /bin/chmod go-w,ug-s "$f/other"; echo "symbolic: $? $(stat -c %a "$f/other")"
' 2>&1) || fail "the run in the sandbox failed: $out"
expect_eq "chmod -N and the system's chmod" "before: system.posix_acl_access system.posix_acl_access,system.posix_acl_default
-N: 0
after: [] []
-N missing: 1 chmod: missing: No such file or directory
numeric: 0 751
symbolic: 0 755" "$out"
finish
