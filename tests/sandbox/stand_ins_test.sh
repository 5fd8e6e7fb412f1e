#!/usr/bin/env bash
# The list of stand-in tools (sandbox/tools/stand-ins) against what it stands
# for, without a sandbox: every program source in sandbox/tools/ has its line,
# every listed stand-in is built and nothing else is in the tools folder, and
# each one that is placed has its item in sandbox/README.md, saying what a test
# may set, and its own test here. That each stands at its macOS path inside is
# enter_test.sh's.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

list=$(morvane_stand_ins) || { fail "sandbox/tools/stand-ins does not read"; finish; }

# A source without a line is built by nothing and placed by nothing: the
# behaviour it stands for would go untested without a word.
listed=" $(cut -d' ' -f1 <<<"$list" | tr '\n' ' ')"
for program in "$repo"/sandbox/tools/*.cpp; do
  name=$(basename "$program" .cpp)
  case "$listed" in
    *" $name "*) ;;
    *) fail "sandbox/tools/$name.cpp has no line in sandbox/tools/stand-ins" ;;
  esac
done

readme=$repo/sandbox/README.md
table_row=$(grep '^| stand-in tools |' "$readme" || true)
[ -n "$table_row" ] || fail "sandbox/README.md has no \"stand-in tools\" row"
section=$(awk '/^### / { inside = ($0 == "### The stand-in tools"); next } inside' "$readme")
[ -n "$section" ] || fail "sandbox/README.md has no section \"The stand-in tools\""
# The tools the section describes: one item each, opening with its command.
# shellcheck disable=SC2016  # the backquotes are Markdown's
described=" $(sed -n 's/^- `\([^ `]*\).*/\1/p' <<<"$section" | tr '\n' ' ')"

placed=" "
while read -r source file path; do
  [ -f "$repo/sandbox/tools/$source.cpp" ] || fail "$source is listed, but sandbox/tools/$source.cpp is not there"
  if [ "$path" = - ]; then
    # A helper that is not placed needs a rule of its own to be built at all.
    grep -q "tools/$source\.cpp" "$repo/sandbox/CMakeLists.txt" ||
      fail "$source is listed as not placed, but sandbox/CMakeLists.txt has no rule for tools/$source.cpp"
    continue
  fi
  placed+="$file "
  [ -x "$tools/$file" ] || fail "$file is listed, but the build made no $tools/$file"
  expect_contains "the stand-in table of sandbox/README.md names $path" "\`$path\`" "$table_row"
  case "$described" in
    *" $file "*)
      # The item: from its line to the next item or the end of the section.
      item=$(awk -v tool="$file" 'substr($0, 1, length(tool) + 3) == "- `" tool { inside = 1; print; next }
        /^- `/ { inside = 0 } inside' <<<"$section")
      expect_contains "the item of $file in sandbox/README.md says what a test may set" "Set by a test:" \
        "$(tr '\n' ' ' <<<"$item" | tr -s ' ')" ;;
    *) fail "\"The stand-in tools\" in sandbox/README.md has no item for $file" ;;
  esac
  [ -f "$here/${source}_test.sh" ] || fail "$file has no test of its own, tests/sandbox/${source}_test.sh"
done <<<"$list"

# Nothing in the tools folder that the list does not name: a program left from
# an earlier list would keep a test of it green.
built_files=" $(cut -d' ' -f2 <<<"$list" | tr '\n' ' ')"
for program in "$tools"/*; do
  [ -e "$program" ] || continue
  case "$built_files" in
    *" ${program##*/} "*) ;;
    *) fail "$program is in the tools folder, but sandbox/tools/stand-ins does not name it" ;;
  esac
done

# Nor does the README describe a stand-in that the sandbox no longer places.
for file in $described; do
  case "$placed" in
    *" $file "*) ;;
    *) fail "\"The stand-in tools\" in sandbox/README.md describes $file, which sandbox/tools/stand-ins does not place" ;;
  esac
done
finish
