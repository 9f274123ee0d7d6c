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
