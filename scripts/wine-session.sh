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
  if [ -n "${CM_XVFB_PID:-}" ]; then
    kill "$CM_XVFB_PID" >/dev/null 2>&1 || true
    wait "$CM_XVFB_PID" 2>/dev/null || true
    CM_XVFB_PID=
  fi
}
