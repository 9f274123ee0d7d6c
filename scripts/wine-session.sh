# Sourced by the test and demo commands: one Wine prefix per run, one wineserver
# and one long-lived Wine process kept alive for the run, all under one Xvfb display.
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$repo_dir/build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)

# A crash ends the crashing program at once (its exit code is the exception's) instead of
# starting winedbg, which can hang holding a test's pipes: the system starts the debugger that
# AeDebug names without asking (Auto 1), and one that cannot be started lets the program end.
AEDEBUG_KEY='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
NO_DEBUGGER='no-crash-debugger.exe %ld %ld'
wine_no_crash_debugger() {
  grep -q 'no-crash-debugger.exe' "$WINEPREFIX/system.reg" 2>/dev/null && return 0
  "$WINE64" reg add "$AEDEBUG_KEY" /v Debugger /t REG_SZ /d "$NO_DEBUGGER" /f </dev/null >/dev/null 2>&1
  "$WINE64" reg add "$AEDEBUG_KEY" /v Auto /t REG_SZ /d 1 /f </dev/null >/dev/null 2>&1
  "$WINESERVER" -w
}

wine_session_start() {
  local keepalive=${1:-}
  # A display first: a session started without one keeps failing to make windows.
  if [ -z "${CM_XVFB_PID:-}" ]; then
    local n=77
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    CM_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  fi
  if [ "${KEEP_WINEPREFIX:-0}" != 1 ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$WINESERVER" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$(dirname "$WINEPREFIX")"
    "$WINE64" wineboot -i </dev/null >/dev/null 2>&1
    "$WINESERVER" -w
  fi
  wine_no_crash_debugger
  # Detached from our pipes, or ctest waits for the server to let go of them.
  setsid "$WINESERVER" -p </dev/null >/dev/null 2>&1 &
  if [ -n "$keepalive" ] && [ -f "$keepalive" ]; then
    setsid "$WINE64" "$keepalive" </dev/null >/dev/null 2>&1 &
  fi
}

wine_session_stop() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  wine32_env "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -f "$WINE32_PREFIX.keepalive"
  if [ -n "${CM_XVFB_PID:-}" ]; then
    kill "$CM_XVFB_PID" >/dev/null 2>&1 || true
    wait "$CM_XVFB_PID" 2>/dev/null || true
    CM_XVFB_PID=
  fi
}

# 32-bit Windows programs: Wine's 32-bit loader, itself a 32-bit Linux program that qemu-i386
# runs (binfmt_misc, see setup.sh), in a prefix of its own. Every process start there costs
# about a minute of emulated work, and every start of the server's session (its services) several:
# the prefix is made once per run, one server serves the whole run, and the tests are few.
WINE32=/usr/lib/wine/wine
WINE32_PREFIX="${WINE32_PREFIX:-$repo_dir/build/wineprefix32}"

WINE32_ENV=(WINEPREFIX="$WINE32_PREFIX" WINEARCH=win32)
wine32_env() { env "${WINE32_ENV[@]}" "$@"; }

# The prefix's server, kept for a while after its last program ends (detached from our pipes, or
# ctest waits for it to let go of them), and one long-lived program (at most an hour): while no
# program of the prefix runs, the server ends the session's system processes, and the next
# program starts the session anew, which costs minutes here. What runs already stays.
wine32_session() {
  local keepalive=${1:-}
  # Neither may hold the lock below (fd 9) for its life.
  wine32_env setsid "$WINESERVER" -p900 </dev/null >/dev/null 2>&1 9>&- || true
  [ -n "$keepalive" ] && [ -f "$keepalive" ] || return 0
  (
    flock 9
    local pid
    pid=$(cat "$WINE32_PREFIX.keepalive" 2>/dev/null || true)
    if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
      wine32_env setsid timeout 3600 "$WINE32" "$keepalive" </dev/null >/dev/null 2>&1 9>&- &
      echo $! >"$WINE32_PREFIX.keepalive"
    fi
  ) 9>"$WINE32_PREFIX.lock"
}

# Makes the 32-bit prefix unless it is ready, with the crash debugger off as above (a crash under
# the emulator would otherwise stall in it); tests that start side by side wait for one another.
# With fresh, a prefix left by an earlier run is made anew first.
wine32_prefix() {
  local fresh=${1:-}
  mkdir -p "$(dirname "$WINE32_PREFIX")"
  (
    flock 9
    if [ -n "$fresh" ] || [ ! -f "$WINE32_PREFIX/.made" ]; then
      wine32_env "$WINESERVER" -k >/dev/null 2>&1 9>&- || true
      rm -rf "$WINE32_PREFIX"
      local keys="$WINE32_PREFIX.reg"
      printf 'REGEDIT4\r\n\r\n[%s]\r\n"Debugger"="%s"\r\n"Auto"="1"\r\n' \
        'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' "$NO_DEBUGGER" >"$keys"
      mkdir -p "$WINE32_PREFIX"
      wine32_session
      # Under the emulator the loader may give up waiting for the prefix's making ("boot event
      # wait timed out") while it goes on: the next program waits for it once more. The
      # session's processes that these start must not hold the lock either.
      wine32_env "$WINE32" wineboot -i </dev/null >/dev/null 2>&1 9>&- ||
        wine32_env "$WINE32" wineboot -i </dev/null >/dev/null 2>&1 9>&-
      if wine32_env "$WINE32" reg import "$(winepath_of "$keys")" </dev/null >/dev/null 2>&1 9>&-; then
        touch "$WINE32_PREFIX/.made"
      else
        echo "wine32: cannot make the prefix $WINE32_PREFIX" >&2
        exit 1
      fi
    fi
  ) 9>"$WINE32_PREFIX.lock"
}

# The Windows spelling of a host path (drive Z: is the host's root).
winepath_of() { echo "Z:$(realpath "$1" | tr / '\\')"; }
