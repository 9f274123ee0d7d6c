#!/usr/bin/env bash
# The demo: builds only what it runs, makes demo installers from the demo package and runs them
# under Wine (the win64 window and console builds, and the shipped win32 console build under
# 32-bit Wine), showing what the console showed, what the setup program received and the exit
# code that install passed on.
#   CM_BUILD_ROOT  where the builds go (default: build/ of the checkout), one folder per preset,
#                  and the demo's output (demo/); a folder there of anyone else's is refused
#   CM_JOBS        build jobs (default: every processor)
set -euo pipefail
repo_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo_dir"
build_root=$(realpath -m "${CM_BUILD_ROOT:-$repo_dir/build}")
jobs=${CM_JOBS:-$(nproc)}
# The demo's Wine prefix: CM_WINEPREFIX, else one beside its builds (never the shell's WINEPREFIX).
export CM_WINEPREFIX="${CM_WINEPREFIX:-$build_root/wineprefix}"
demo="$build_root/demo"
logs="$demo/logs"
started_all=$SECONDS

# A path as the user typed it from the checkout: relative where it lies inside it.
shown() {
  case "$1" in
    "$repo_dir"/*) echo "${1#"$repo_dir"/}" ;;
    *) echo "$1" ;;
  esac
}

# Runs one phase with its output in a log of its own, and tells its time; a phase that fails
# ends the demo with its output.
phase() { # log name, title, command...
  local name=$1 title=$2 started=$SECONDS code
  shift 2
  local log="$logs/$name.log"
  printf 'demo: %s ... ' "$title"
  set +e
  (set -e; "$@") >"$log" 2>&1 </dev/null
  code=$?
  set -e
  if [ "$code" = 0 ]; then
    echo "$((SECONDS - started)) s"
    return
  fi
  echo "FAILED after $((SECONDS - started)) s (exit code $code)"
  local lines
  lines=$(wc -l <"$log")
  if [ "$lines" -gt 200 ]; then
    echo "demo: the end of the output of \"$title\" (the last 200 of $lines lines of $(shown "$log")):"
    tail -n 200 "$log"
  else
    echo "demo: the output of \"$title\" ($(shown "$log")):"
    cat "$log"
  fi
  exit 1
}

source scripts/own-folder.sh
demo_kind="demo output folder"

build() { # preset, targets...
  local preset=$1
  shift
  cmake --preset "$preset" -B "$build_root/$preset"
  cmake --build "$build_root/$preset" -j "$jobs" --target "$@"
}

# Before any phase: the demo's output folder (made anew) and its build folders take no folder of
# anyone else's; each one in the way is named and left as it is. An unmarked output folder in
# the checkout's own build/ is an earlier demo's.
in_way=0
default_demo=$(realpath -m "$repo_dir/build/demo")
if { [ -e "$demo" ] || [ -L "$demo" ]; } && ! own_folder_is "$demo" "$demo_kind" && [ "$demo" != "$default_demo" ]; then
  echo "demo: $(own_folder_refusal "$demo" "$demo_kind" CM_BUILD_ROOT)" >&2
  in_way=1
fi
for preset in native win32 win64; do
  if { [ -e "$build_root/$preset" ] || [ -L "$build_root/$preset" ]; } && ! cmake_build_folder_of "$build_root/$preset" "$repo_dir"; then
    echo "demo: $build_root/$preset is in the way: it is not a CMake build folder of this checkout (no" \
      "CMakeCache.txt naming $repo_dir in it), so it is left as it is; move it away, or name another" \
      "folder with CM_BUILD_ROOT" >&2
    in_way=1
  fi
done
source scripts/wine-session.sh
wine_prefix_usable "$CM_WINEPREFIX" 2>&1 | sed 's/^wine: /demo: /' >&2 || in_way=1
[ "$in_way" = 0 ] || exit 1
if own_folder_is "$demo" "$demo_kind"; then
  own_folder_remove "$demo" "$demo_kind" || { echo "demo: cannot remove the earlier run's folder $demo" >&2; exit 1; }
elif [ "$demo" = "$default_demo" ]; then
  rm -rf "$demo"
fi
own_folder_make "$demo" "$demo_kind" || { echo "demo: cannot make the folder $demo" >&2; exit 1; }
mkdir "$logs"
echo "demo: builds in $(shown "$build_root"), logs of every phase in $(shown "$logs")"
phase setup "what the machine lacks (scripts/setup.sh; installs packages on first use)" bash scripts/setup.sh
phase native "the native build: the installer maker (mkinstaller)" build native mkinstaller
# product: install.exe, the decoder tool lzma.exe and the compression DLLs.
phase win32 "the win32 build: install.exe, lzma.exe, the compression DLLs, demo_setup.exe, launcher.exe" \
  build win32 product demo_setup launcher
phase win64 "the win64 build: the same and keepalive.exe" build win64 product demo_setup launcher keepalive

mkinstaller="$build_root/native/tools/mkinstaller/mkinstaller"
make_installers() {
  for arch in win32 win64; do
    mkdir -p "$demo/$arch"
    "$mkinstaller" --base "$build_root/$arch/install/install.exe" --out "$demo/$arch/install.exe" \
      --caption "Velloran Demo" --setup-date 2026-12-15T12:00:00 --entry readme.txt=demo/readme.txt \
      --setup "$build_root/$arch/demo/demo_setup.exe" \
      --compress --lzma-tool "$build_root/$arch/tools/lzma/lzma.exe"
    "$mkinstaller" --set-subsystem 3 "$demo/$arch/install.exe" "$demo/$arch/install-console.exe"
  done
}
phase installers "the demo installers, compressed, window and console builds: $(shown "$demo")/{win32,win64}/{install,install-console}.exe" \
  make_installers

trap wine_session_stop EXIT
export KEEP_WINEPREFIX=1
phase prefix "the Wine prefix $(shown "$CM_WINEPREFIX") (64-bit and 32-bit programs; made on first use)" wine_prefix
wine_session_start "$build_root/win64/tests/support/keepalive.exe"

# What a terminal shows of a program's output: carriage returns and line ends applied. Prints
# what the last line showed before the cursor went back over it, and what is left at the end.
render_console() {
  python3 - "$1" <<'EOF'
import sys
data = open(sys.argv[1], "rb").read().decode("latin-1")
lines, line, col, seen = [], "", 0, []
def look():
    text = line.rstrip()
    if text and (not seen or seen[-1] != text):
        seen.append(text)
for ch in data:
    if ch == "\r":
        look()
        col = 0
    elif ch == "\n":
        look()
        lines.append(line.rstrip())
        line, col = "", 0
    else:
        line = line[:col].ljust(col) + ch + line[col + 1:]
        col += 1
look()
left = "\n".join(lines + [line.rstrip()]).strip("\n")
if not data:
    print("-- console: nothing written")
    sys.exit()
print("-- console while it ran: " + ("; then ".join('"%s"' % s for s in seen) or "blank"))
if left.strip():
    print("-- console at the end:\n" + "\n".join("   " + l for l in left.split("\n")))
else:
    print("-- console at the end: the line cleared, nothing left (%d bytes were written)" % len(data))
EOF
}

runs=0
# One installer run through the launcher (an exact command line, a temporary folder of its own),
# then its report.
run_demo() { # Wine loader, launcher, installer, what it is, arguments after the program name
  local wine=$1 launcher=$2 exe=$3 what=$4 args=$5
  runs=$((runs + 1))
  local run="$demo/run$runs"
  mkdir -p "$run/tmp"
  echo
  VL_LAUNCH_APP=$(winepath_of "$exe") VL_LAUNCH_CMDLINE="\"$(winepath_of "$exe")\" $args" \
    VL_LAUNCH_RESULT="$(winepath_of "$run")\\result.txt" VL_LAUNCH_TMP="$(winepath_of "$run/tmp")" \
    DEMO_REPORT="$(winepath_of "$run")\\report.txt" \
    phase "run$runs" "run $runs, $what: $(shown "$exe") $args" \
    bash -c 'timeout --kill-after=10 "${CM_DEMO_TIMEOUT:-900}" "$1" "$2" >"$3"' _ "$wine" "$launcher" "$run/console.txt"
  render_console "$run/console.txt"
  echo "-- what the setup program got:"
  if [ -f "$run/report.txt" ]; then
    tr -d '\r' <"$run/report.txt" | sed 's/^/   /'
  else
    echo "   (it did not run)"
  fi
  local result="$run/result.txt" setup_code
  setup_code=$(tr -d '\r' 2>/dev/null <"$run/report.txt" | sed -n 's/^Exit code it returns: //p') || true
  if [ ! -f "$result" ]; then
    echo "-- the launcher left no result"
  elif grep -q '^start_error=' "$result"; then
    echo "-- install did not start: error $(sed -n 's/^start_error=//p' "$result")"
  else
    grep '^box_' "$result" | sed 's/^box_title=/-- a box titled: /; s/^box_text=/-- its text: /' || true
    echo "-- exit code of install: $(sed -n 's/^exit=//p' "$result")${setup_code:+ (the setup program returned $setup_code)}"
  fi
  local log
  log="$(dirname "$exe")/Logs/$(basename "$exe" .exe).log"
  if [ -f "$log" ]; then
    echo "-- log beside install: Logs\\$(basename "$log") ($(stat -c %s "$log") bytes)"
  else
    echo "-- log beside install: none"
  fi
  echo "-- unpack folder left in the temporary folder: $(ls -A "$run/tmp" | wc -l) entries"
}

run_demo "$WINE64" "$build_root/win64/tests/e2e/launcher.exe" "$demo/win64/install.exe" \
  "the win64 window build under Wine 64-bit" '/quiet "C:\Program Files\Velloran"'
run_demo "$WINE64" "$build_root/win64/tests/e2e/launcher.exe" "$demo/win64/install-console.exe" \
  "the win64 console build under Wine 64-bit, its setup program asked for exit code 3" '/log /exitcode=3'
run_demo "$WINE32" "$build_root/win32/tests/e2e/launcher.exe" "$demo/win32/install-console.exe" \
  "the shipped win32 console build under 32-bit Wine (qemu-i386)" '/quiet'
echo
echo "demo: done in $((SECONDS - started_all)) s"
