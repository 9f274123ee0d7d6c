#!/usr/bin/env bash
# A script test's work folder (its WORK_DIR argument) is made anew only where the tests made it:
# a folder with their mark, or one inside a build folder of this checkout, where ctest puts it.
# Anything else there is refused, named, and left as it was.
#   work_folders.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
repo=$(realpath "$(dirname "$0")/../..")
source "$repo/scripts/own-folder.sh"
kind="script test's work folder"
# The folders of the cases lie outside the build folder that the test's own work folder is in.
cases=$(mktemp -d "${TMPDIR:-/tmp}/work_folders.XXXXXX") || exit 1
trap 'rm -rf "$cases"' EXIT

mkdir -p "$cases/users/notes" "$cases/users/elsewhere" "$cases/tree/tests" "$cases/other/tests"
echo "the user's notes" >"$cases/users/notes/notes.txt"
echo "the user's notes" >"$cases/users/elsewhere/notes.txt"
ln -s "$cases/users/elsewhere" "$cases/users/link"
echo "the user's file" >"$cases/users/file"
echo "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" >"$cases/tree/CMakeCache.txt"
mkdir "$cases/tree/tests/earlier"
echo "an earlier run's" >"$cases/tree/tests/earlier/stale"
echo "CMAKE_HOME_DIRECTORY:INTERNAL=$cases/another-checkout" >"$cases/other/CMakeCache.txt"
mkdir "$cases/other/tests/theirs"
echo "another checkout's" >"$cases/other/tests/theirs/file"
own_folder_make "$cases/users/made" "$kind" || fail "cannot fake an earlier test's folder"
echo "an earlier run's" >"$cases/users/made/stale"
snapshot() { (cd "$cases" && find . -printf '%p %y %l\n' | sort && find . -type f -exec md5sum {} + | sort); }

refused() { # what, WORK_DIR
  local before out
  before=$(snapshot)
  if out=$( (script_test_begin "$2") 2>&1); then fail "$1: not refused"; fi
  grep -qF "$2 is in the way" <<<"$out" || fail "$1: the refusal does not name $2: $out"
  [ "$(snapshot)" = "$before" ] || fail "$1: changed: $(diff <(echo "$before") <(snapshot) | tr '\n' ' ')"
}
anew() { # what, WORK_DIR
  local out
  out=$( (script_test_begin "$2") 2>&1) || fail "$1: refused: $out"
  own_folder_is "$2" "$kind" && [ -z "$(ls "$2")" ] || fail "$1: not made anew: $(ls -A "$2" 2>&1 | tr '\n' ' ')"
}
refused "a folder of the user's" "$cases/users/notes"
refused "a link to a folder of the user's" "$cases/users/link"
refused "a file of the user's" "$cases/users/file"
refused "a folder in another checkout's build folder" "$cases/other/tests/theirs"
refused "a build folder of this checkout itself" "$cases/tree"
anew "a folder an earlier test made" "$cases/users/made"
anew "an earlier run's in a build folder of this checkout" "$cases/tree/tests/earlier"
anew "a new folder" "$cases/users/new/work"

# A whole script test, and the LZMA check, as a user might start them.
before=$(snapshot)
out=$(bash "$repo/tests/scripts/backports_source.sh" "$cases/users/notes" 2>&1) && fail "a script test ran in the user's folder"
grep -qF "$cases/users/notes is in the way" <<<"$out" || fail "a script test: the refusal does not name the folder: $out"
out=$(bash "$repo/tests/tools/wine/lzma_roundtrip.sh" /bin/true "$cases/users/notes" /bin/false 2>&1) &&
  fail "the LZMA check ran in the user's folder"
grep -qF "$cases/users/notes is in the way" <<<"$out" || fail "the LZMA check: the refusal does not name the folder: $out"
[ "$(snapshot)" = "$before" ] || fail "whole tests: changed: $(diff <(echo "$before") <(snapshot) | tr '\n' ' ')"

script_test_end "work_folders: every folder of anyone else's refused and kept, the tests' own made anew"
