#!/usr/bin/env bash
# Saves the pictures of the wait window and of the error box, made by the end-to-end tests that
# check them on a screen of their own: scripts/screenshots.sh [output folder, default docs/images].
# CM_WIN64_DIR and CM_NATIVE_DIR name the build folders (default build/win64 and build/native).
set -euo pipefail
repo_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$repo_dir/docs/images}")
win64=$(realpath -m "${CM_WIN64_DIR:-$repo_dir/build/win64}")
native=$(realpath -m "${CM_NATIVE_DIR:-$repo_dir/build/native}")
cd "$repo_dir"
source scripts/own-folder.sh
# The pictures go into docs/images, into a folder made here, or beside what a folder of anyone
# else's holds: a file of theirs under a picture's name is refused and left as it is.
shots_kind="screenshots folder"
if { [ -e "$out" ] || [ -L "$out" ]; } && [ ! -d "$out" ]; then
  echo "screenshots: $out is in the way: it is not a folder, so it is left as it is; name a folder as the argument" >&2
  exit 1
fi
if [ "$out" != "$(realpath -m docs/images)" ] && ! own_folder_is "$out" "$shots_kind"; then
  for picture in wait-window.png error-box.png; do
    if [ -e "$out/$picture" ] || [ -L "$out/$picture" ]; then
      echo "screenshots: $out/$picture is in the way: it is not a picture that this script made, so it is left" \
        "as it is; move it away, or name another folder as the argument" >&2
      exit 1
    fi
  done
fi
cmake --build "$win64" --target install_exe test_setup launcher test_decoder wait_probe wait_steps lzma_tool keepalive
cmake --build "$native" --target e2e_tests

export CM_WINEPREFIX="${CM_WINEPREFIX:-$repo_dir/build/screenshots-prefix}"
source scripts/wine-session.sh
trap wine_session_stop EXIT
wine_session_start "$win64/tests/support/keepalive.exe"
if [ ! -e "$out" ] && [ ! -L "$out" ]; then
  own_folder_make "$out" "$shots_kind" || { echo "screenshots: cannot make the folder $out" >&2; exit 1; }
fi
CM_WIN64_DIR="$win64" VL_SCREENSHOT_DIR="$out" "$native/tests/e2e/driver/e2e_tests" \
  --gtest_filter='WaitWindow.WhileTheRoadRuns:WaitWindow.ErrorBoxOfAFailedRoad'
ls -l "$out/wait-window.png" "$out/error-box.png"
