#!/usr/bin/env bash
# The screenshots command writes its two pictures only where they take nothing of anyone's: a
# file of the user's under a picture's name (or a link there), or a file named as the folder, is
# refused before anything is built, named, and left as it was. The build is stood in for (a
# "cmake" of the test's own first on PATH), so that no case builds or runs anything.
#   screenshots_folder.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
repo=$(realpath "$(dirname "$0")/../..")
mkdir "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s/build-ran"\nexit 3\n' "$work" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"

users="$work/users"
mkdir -p "$users/picture" "$users/link" "$users/other" "$users/elsewhere"
echo "the user's picture" >"$users/picture/wait-window.png"
echo "the user's picture" >"$users/elsewhere/theirs.png"
ln -s "$users/elsewhere/theirs.png" "$users/link/error-box.png"
echo "the user's file" >"$users/file"
echo "the user's notes" >"$users/other/notes.txt"
own_folder_make "$users/made" "screenshots folder" || fail "cannot fake an earlier run's folder"
echo "an earlier run's" >"$users/made/wait-window.png"
echo "an earlier run's" >"$users/made/error-box.png"
snapshot() { (cd "$users" && find . -printf '%p %y %l\n' | sort && find . -type f -exec md5sum {} + | sort); }

# what, the folder named, the path refused (none: the check lets it through to the build)
check() {
  local what=$1 dir=$2 way=$3 before out code
  before=$(snapshot)
  rm -f "$work/build-ran"
  out=$(PATH="$work/bin:$PATH" timeout 60 bash "$repo/scripts/screenshots.sh" "$dir" 2>&1 </dev/null)
  code=$?
  if [ "$way" = none ]; then
    [ -f "$work/build-ran" ] || fail "$what: refused (exit $code): $out"
  else
    [ "$code" != 0 ] && grep -qF "screenshots: $way is in the way" <<<"$out" ||
      fail "$what: not refused with the path named (exit $code): $out"
    [ ! -e "$work/build-ran" ] || fail "$what: the build ran before the refusal"
  fi
  [ "$(snapshot)" = "$before" ] || fail "$what: the user's files changed: $(diff <(echo "$before") <(snapshot) | tr '\n' ' ')"
}
check "a file of the user's under a picture's name" "$users/picture" "$users/picture/wait-window.png"
check "a link under a picture's name" "$users/link" "$users/link/error-box.png"
check "a file named as the folder" "$users/file" "$users/file"
check "a folder of the user's without the pictures" "$users/other" none
check "a folder made here, with its pictures" "$users/made" none

script_test_end "screenshots_folder: every picture's place of the user's refused and kept"
