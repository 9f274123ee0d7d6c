#!/usr/bin/env bash
# The main job: builds everything, makes a demo installer from the demo package and runs
# it under Wine, window build and console build, showing what the setup program got.
set -euo pipefail
repo_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo_dir"
bash scripts/setup.sh
jobs=$(nproc)
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs" --target product demo_setup >/dev/null
for preset in win64 native; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo/win64" "$demo/win32" "$demo/tmp"
mkinstaller=build/native/tools/mkinstaller/mkinstaller
for arch in win32 win64; do
  "$mkinstaller" --base "build/$arch/install/install.exe" --out "$demo/$arch/install.exe" \
    --caption "Velloran Demo" --setup-date 2026-12-15T12:00:00 --entry readme.txt=demo/readme.txt \
    --setup "build/$arch/demo/demo_setup.exe" \
    --compress --lzma-tool "build/$arch/tools/lzma/lzma.exe"
  "$mkinstaller" --set-subsystem 3 "$demo/$arch/install.exe" "$demo/$arch/install-console.exe"
done
echo "Demo installers: $demo/win32/install.exe (shipped 32-bit build), $demo/win64/install.exe (run here)"

source scripts/wine-session.sh
trap wine_session_stop EXIT
export KEEP_WINEPREFIX=1
wine_session_start "$repo_dir/build/win64/tests/support/keepalive.exe"

winpath() { echo "Z:$(realpath "$1" | tr / '\\')"; }
run_demo() { # installer, arguments after the program name
  local exe=$1 args=$2 report="$demo/report.txt" result="$demo/result.txt"
  rm -f "$report" "$result"
  echo
  echo "== $(basename "$exe") $args"
  VL_LAUNCH_APP=$(winpath "$exe") VL_LAUNCH_CMDLINE="\"$(winpath "$exe")\" $args" \
    VL_LAUNCH_RESULT=$(winpath "$demo")'\result.txt' VL_LAUNCH_TMP=$(winpath "$demo/tmp") \
    DEMO_REPORT=$(winpath "$demo")'\report.txt' \
    "$WINE64" build/win64/tests/e2e/launcher.exe > "$demo/console.txt"
  echo "-- console output: $(python3 -c 'import sys; print(repr(open(sys.argv[1], "rb").read().decode("latin-1")))' "$demo/console.txt")"
  echo "-- what the setup program got:"
  cat "$report" 2>/dev/null | tr -d '\r' || echo "(it did not run)"
  echo "-- exit code of install: $(sed -n 's/^exit=//p' "$result")"
  echo "-- unpack folder left behind: $(ls -A "$demo/tmp" | wc -l) entries"
}
run_demo "$demo/win64/install.exe" '/quiet "C:\Program Files\Velloran"'
run_demo "$demo/win64/install-console.exe" '/log'
