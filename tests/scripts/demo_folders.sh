#!/usr/bin/env bash
# The demo under CM_BUILD_ROOT takes only folders of its own: a folder of the user's where its
# output or one of its build folders goes is refused before any phase, named, and left as it was;
# the output folder of an earlier run is made anew. The set-up, the first phase, is stood in for
# (a "bash" of the test's own first on PATH), so that no case builds anything.
#   demo_folders.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
repo=$(realpath "$(dirname "$0")/../..")
mkdir "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s/set-up-ran"\necho "the set-up stood in for by the test"\nexit 3\n' "$work" >"$work/bin/bash"
chmod +x "$work/bin/bash"

demo() { # build root: the demo's output and exit code in $out and $code
  rm -f "$work/set-up-ran"
  out=$(env -u CM_WINEPREFIX -u CM_WINE32_PREFIX CM_BUILD_ROOT="$1" PATH="$work/bin:$PATH" \
    timeout 120 "$BASH" "$repo/scripts/demo.sh" 2>&1 </dev/null)
  code=$?
}
# Every path under DIR with its kind, link target and content.
snapshot() { (cd "$1" && find . -printf '%p %y %l\n' | sort && find . -type f -exec md5sum {} + | sort); }

# Refused before any phase, each folder in the way named, nothing under the build root changed.
refused() { # what, build root, folders in the way...
  local what=$1 root=$2 before dir failed=$failures
  shift 2
  before=$(snapshot "$root")
  demo "$root"
  [ "$code" != 0 ] || fail "$what: the demo did not refuse"
  for dir in "$@"; do
    grep -qF "demo: $dir is in the way" <<<"$out" || fail "$what: the refusal does not name $dir"
  done
  [ ! -e "$work/set-up-ran" ] && ! grep -q "^demo: what the machine lacks" <<<"$out" ||
    fail "$what: a phase ran before the refusal"
  [ "$(snapshot "$root")" = "$before" ] ||
    fail "$what: the build root changed: $(diff <(echo "$before") <(snapshot "$root") | tr '\n' ' ')"
  [ "$failures" = "$failed" ] || echo "the demo's output ($what): $out"
}

# The user's notes where the demo's output goes, as a folder and through a link.
mkdir -p "$work/notes-root/demo" "$work/users-folder"
echo "the user's notes" >"$work/notes-root/demo/notes.txt"
echo "the user's notes" >"$work/users-folder/notes.txt"
mkdir "$work/link-root"
ln -s "$work/users-folder" "$work/link-root/demo"
refused "a folder of the user's for the output" "$work/notes-root" "$work/notes-root/demo"
grep -qF "name another folder with CM_BUILD_ROOT" <<<"$out" || fail "the refusal does not say how to name another folder"
refused "a link for the output" "$work/link-root" "$work/link-root/demo"
[ "$(cat "$work/users-folder/notes.txt")" = "the user's notes" ] || fail "a link for the output: the user's folder changed"

# Build folders that are not this checkout's: another checkout's, a folder of files, an empty
# one; and an earlier run's output, which stays while the demo refuses.
mkdir -p "$work/builds-root/native" "$work/builds-root/win32" "$work/builds-root/win64"
echo "CMAKE_HOME_DIRECTORY:INTERNAL=$work/another-checkout" >"$work/builds-root/native/CMakeCache.txt"
echo "the user's notes" >"$work/builds-root/win32/notes.txt"
own_folder_make "$work/builds-root/demo" "demo output folder" || fail "cannot fake an earlier run's output"
echo "an earlier run's" >"$work/builds-root/demo/stale"
refused "foreign build folders" "$work/builds-root" \
  "$work/builds-root/native" "$work/builds-root/win32" "$work/builds-root/win64"

# A folder of the user's where the demo's Wine prefix goes: refused before the builds too.
mkdir -p "$work/prefix-root/wineprefix/drive_c"
echo "the user's notes" >"$work/prefix-root/wineprefix/notes.txt"
refused "a folder of the user's for the Wine prefix" "$work/prefix-root" "$work/prefix-root/wineprefix"

# An earlier run's output beside a build folder of this checkout: no refusal, the output made
# anew (with its mark) before the first phase, the build folder kept.
mkdir -p "$work/again-root/native"
echo "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" >"$work/again-root/native/CMakeCache.txt"
own_folder_make "$work/again-root/demo" "demo output folder" || fail "cannot fake an earlier run's output"
echo "an earlier run's" >"$work/again-root/demo/stale"
demo "$work/again-root"
grep -q "in the way" <<<"$out" && fail "made anew: refused: $out"
[ "$code" != 0 ] && [ -f "$work/set-up-ran" ] || fail "made anew: the stood-in set-up did not run (exit $code): $out"
own_folder_is "$work/again-root/demo" "demo output folder" || fail "made anew: the output folder carries no mark"
[ ! -e "$work/again-root/demo/stale" ] || fail "made anew: the earlier run's file is still there"
grep -qF "the set-up stood in for by the test" "$work/again-root/demo/logs/setup.log" 2>/dev/null ||
  fail "made anew: no log of the set-up in the new output folder"
[ "$(cat "$work/again-root/native/CMakeCache.txt")" = "CMAKE_HOME_DIRECTORY:INTERNAL=$repo" ] ||
  fail "made anew: the build folder changed"

script_test_end "demo_folders: every folder in the way refused and kept, the earlier output made anew"
