# Sourced by the test, demo and benchmark commands: a Wine prefix made for the run (WoW64: it runs
# 64-bit and 32-bit programs alike), one wineserver and one long-lived Wine process kept alive for
# the run, all under one Xvfb display; the 32-bit build's tests take a second prefix.
repo_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEPREFIX="${WINEPREFIX:-$repo_dir/build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
WINE64=/usr/lib/wine/wine64
# 32-bit programs: Wine's 32-bit loader, a 32-bit Linux program that qemu-i386 runs (binfmt_misc,
# see setup.sh). Any WoW64 prefix runs them; the 32-bit build's tests have one of their own
# (WINE32_PREFIX, its own wineserver), so that the machine-wide objects that the two builds'
# tests make side by side (the session block's, the log's) never meet.
WINE32=/usr/lib/wine/wine
WINE32_PREFIX="${WINE32_PREFIX:-$repo_dir/build/wineprefix32}"
WINESERVER=/usr/lib/wine/wineserver64
[ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver)

# A crash ends the crashing program at once (its exit code is the exception's) instead of
# starting winedbg, which can hang holding a test's pipes: the system starts the debugger that
# AeDebug names without asking (Auto 1), and one that cannot be started lets the program end.
# 32-bit programs read the key of the registry's 32-bit view.
NO_DEBUGGER='no-crash-debugger.exe %ld %ld'
AEDEBUG_KEYS=('HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
              'HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug')

# The Windows spelling of a host path (drive Z: is the host's root).
winepath_of() { echo "Z:$(realpath "$1" | tr / '\\')"; }

# Makes the prefix unless it is ready (with fresh, anew), with the crash debugger off; runs that
# start side by side wait for one another. Nothing started here may hold the lock (fd 9).
wine_prefix() {
  local fresh=${1:-}
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ -n "$fresh" ] || [ ! -f "$WINEPREFIX/.made" ]; then
      "$WINESERVER" -k >/dev/null 2>&1 9>&- || true
      rm -rf "$WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      "$WINE64" wineboot -i </dev/null >/dev/null 2>&1 9>&-
      local keys="$WINEPREFIX.reg"
      { printf 'REGEDIT4\r\n'
        for key in "${AEDEBUG_KEYS[@]}"; do
          printf '\r\n[%s]\r\n"Debugger"="%s"\r\n"Auto"="1"\r\n' "$key" "$NO_DEBUGGER"
        done; } >"$keys"
      if "$WINE64" reg import "$(winepath_of "$keys")" </dev/null >/dev/null 2>&1 9>&-; then
        "$WINESERVER" -w 9>&-
        touch "$WINEPREFIX/.made"
      else
        echo "wine: cannot make the prefix $WINEPREFIX" >&2
        exit 1
      fi
    fi
  ) 9>"$WINEPREFIX.lock"
}

# The prefix of a run: made anew, or with KEEP_WINEPREFIX=1 kept when it is ready.
wine_run_prefix() { if [ "${KEEP_WINEPREFIX:-0}" = 1 ]; then wine_prefix; else wine_prefix fresh; fi; }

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
  wine_run_prefix || return 1
  # Detached from our pipes, or ctest waits for the server to let go of them.
  setsid "$WINESERVER" -p </dev/null >/dev/null 2>&1 &
  if [ -n "$keepalive" ] && [ -f "$keepalive" ]; then
    setsid "$WINE64" "$keepalive" </dev/null >/dev/null 2>&1 &
  fi
}

# The 32-bit tests' prefix and its server, for the run (after wine_session_start).
wine32_session_start() {
  WINEPREFIX=$WINE32_PREFIX wine_run_prefix || return 1
  WINEPREFIX=$WINE32_PREFIX setsid "$WINESERVER" -p </dev/null >/dev/null 2>&1 &
}

wine_session_stop() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  WINEPREFIX=$WINE32_PREFIX "$WINESERVER" -k >/dev/null 2>&1 || true
  if [ -n "${CM_XVFB_PID:-}" ]; then
    kill "$CM_XVFB_PID" >/dev/null 2>&1 || true
    wait "$CM_XVFB_PID" 2>/dev/null || true
    CM_XVFB_PID=
  fi
}
