# Sourced by the test, demo and benchmark commands: a Wine prefix of the project's own (WoW64: it
# runs 64-bit and 32-bit programs alike), one wineserver and one long-lived Wine process kept alive
# for the run, all under one Xvfb display; the 32-bit build's tests take a second prefix.
#   CM_WINEPREFIX     the prefix (default build/wineprefix of the checkout), whatever WINEPREFIX says
#   CM_WINE32_PREFIX  the 32-bit tests' prefix (default build/wineprefix32)
# A folder there that the project did not make (no .made or .making marker in it) is refused and
# left as it is. Sourcing exports the Wine settings for the prefix; wine_session_stop puts back
# every variable that sourcing or the session changed (DISPLAY and the Wine variables included).

# The variables this file sets, each saved as the caller had it (once: sourcing again in a
# session keeps the first state) and put back by wine_session_stop.
cm_wine_names=(DISPLAY WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH CM_WINEPREFIX CM_WINE32_PREFIX
               WINE64 WINE32 CM_WINESERVER CM_XVFB_PID cm_wine_repo)
cm_wine_save() {
  declare -p cm_wine_saved >/dev/null 2>&1 && return
  declare -gA cm_wine_saved=()
  local name state
  for name in "${cm_wine_names[@]}"; do
    if [ -z "${!name+x}" ]; then
      cm_wine_saved[$name]=unset
      continue
    fi
    state=$(declare -p "$name")
    case "$state" in
      "declare -"*x*" $name="*) cm_wine_saved[$name]=exported ;;
      *) cm_wine_saved[$name]=set ;;
    esac
    cm_wine_saved[$name.value]=${!name}
  done
}
cm_wine_restore() {
  declare -p cm_wine_saved >/dev/null 2>&1 || return 0
  local name
  for name in "${cm_wine_names[@]}"; do
    case "${cm_wine_saved[$name]}" in
      unset) unset "$name" ;;
      *)
        printf -v "$name" '%s' "${cm_wine_saved[$name.value]}"
        if [ "${cm_wine_saved[$name]}" = exported ]; then export "$name"; else export -n "$name"; fi ;;
    esac
  done
  unset cm_wine_saved
}

# The session's settings, after the caller's state is saved.
cm_wine_enter() {
  cm_wine_save
  cm_wine_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  export CM_WINEPREFIX CM_WINE32_PREFIX
  CM_WINEPREFIX=$(realpath -m "${CM_WINEPREFIX:-$cm_wine_repo/build/wineprefix}")
  CM_WINE32_PREFIX=$(realpath -m "${CM_WINE32_PREFIX:-$cm_wine_repo/build/wineprefix32}")
  export WINEPREFIX=$CM_WINEPREFIX
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export WINEARCH=win64
  WINE64=/usr/lib/wine/wine64
  # 32-bit programs: Wine's 32-bit loader, a 32-bit Linux program that qemu-i386 runs
  # (binfmt_misc, see setup.sh). Any WoW64 prefix runs them; the 32-bit build's tests have one
  # of their own (CM_WINE32_PREFIX, its own wineserver), so that the machine-wide objects that
  # the two builds' tests make side by side (the session block's, the log's) never meet.
  WINE32=/usr/lib/wine/wine
  CM_WINESERVER=/usr/lib/wine/wineserver64
  [ -x "$CM_WINESERVER" ] || CM_WINESERVER=$(command -v wineserver)
}
cm_wine_enter

# The Windows spelling of a host path (drive Z: is the host's root).
winepath_of() { echo "Z:$(realpath "$1" | tr / '\\')"; }

# Whether the folder is a prefix the project made: .made once it is ready, .making while it is
# being made (or when the making was cut short).
cm_wine_ours() { [ -f "$1/.made" ] || [ -f "$1/.making" ]; }

# Makes the prefix DIR (default CM_WINEPREFIX) unless it is ready (with fresh, anew), with the
# crash debugger off; runs that start side by side wait for one another (a lock on the folder
# above it). Nothing started here may hold the lock (fd 9).
# A crash ends the crashing program at once (its exit code is the exception's) instead of
# starting winedbg, which can hang holding a test's pipes: the system starts the debugger that
# AeDebug names without asking (Auto 1), and one that cannot be started lets the program end.
# 32-bit programs read the key of the registry's 32-bit view.
wine_prefix() {
  local dir=${1:-$CM_WINEPREFIX} fresh=${2:-}
  mkdir -p "$(dirname "$dir")" || return 1
  (
    flock 9
    if [ -e "$dir" ] || [ -L "$dir" ]; then
      if ! cm_wine_ours "$dir"; then
        echo "wine: $dir is in the way: it is not a Wine prefix that this project made (no .made marker in it)," \
          "so it is left as it is; move it away, or name another folder with CM_WINEPREFIX" \
          "(CM_WINE32_PREFIX for the 32-bit tests' prefix)" >&2
        exit 1
      fi
      [ -z "$fresh" ] && [ -f "$dir/.made" ] && exit 0
      WINEPREFIX=$dir "$CM_WINESERVER" -k >/dev/null 2>&1 9<&- || true
      rm -rf "$dir"
    fi
    mkdir "$dir" && touch "$dir/.making" || exit 1
    WINEPREFIX=$dir "$WINE64" wineboot -i </dev/null >/dev/null 2>&1 9<&-
    local keys="$dir/.no-crash-debugger.reg" key
    { printf 'REGEDIT4\r\n'
      for key in 'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
                 'HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug'; do
        printf '\r\n[%s]\r\n"Debugger"="%s"\r\n"Auto"="1"\r\n' "$key" 'no-crash-debugger.exe %ld %ld'
      done; } >"$keys"
    if WINEPREFIX=$dir "$WINE64" reg import "$(winepath_of "$keys")" </dev/null >/dev/null 2>&1 9<&-; then
      WINEPREFIX=$dir "$CM_WINESERVER" -w 9<&-
      rm -f "$keys"
      touch "$dir/.made" && rm -f "$dir/.making"
    else
      echo "wine: cannot make the prefix $dir" >&2
      exit 1
    fi
  ) 9<"$(dirname "$dir")"
}

# The prefix DIR of a run: made anew, or with KEEP_WINEPREFIX=1 kept when it is ready.
wine_run_prefix() { if [ "${KEEP_WINEPREFIX:-0}" = 1 ]; then wine_prefix "$1"; else wine_prefix "$1" fresh; fi; }

wine_session_start() {
  local keepalive=${1:-}
  cm_wine_enter
  # A display first: a session started without one keeps failing to make windows.
  if [ -z "${CM_XVFB_PID:-}" ]; then
    local n=77
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    CM_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.05; done
  fi
  wine_run_prefix "$CM_WINEPREFIX" || return 1
  # Detached from our pipes, or ctest waits for the server to let go of them.
  setsid "$CM_WINESERVER" -p </dev/null >/dev/null 2>&1 &
  if [ -n "$keepalive" ] && [ -f "$keepalive" ]; then
    setsid "$WINE64" "$keepalive" </dev/null >/dev/null 2>&1 &
  fi
}

# The 32-bit tests' prefix and its server, for the run (after wine_session_start).
wine32_session_start() {
  cm_wine_enter
  wine_run_prefix "$CM_WINE32_PREFIX" || return 1
  WINEPREFIX=$CM_WINE32_PREFIX setsid "$CM_WINESERVER" -p </dev/null >/dev/null 2>&1 &
}

# Ends the servers of the project's prefixes and the display, and puts the caller's variables back.
wine_session_stop() {
  local dir
  for dir in "${CM_WINEPREFIX:-}" "${CM_WINE32_PREFIX:-}"; do
    if [ -n "$dir" ] && cm_wine_ours "$dir"; then WINEPREFIX=$dir "$CM_WINESERVER" -k >/dev/null 2>&1 || true; fi
  done
  if [ -n "${CM_XVFB_PID:-}" ]; then
    kill "$CM_XVFB_PID" >/dev/null 2>&1 || true
    wait "$CM_XVFB_PID" 2>/dev/null || true
  fi
  cm_wine_restore
  return 0
}
