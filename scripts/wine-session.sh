# Sourced by the test, demo and benchmark commands: a Wine prefix of the project's own (WoW64: it
# runs 64-bit and 32-bit programs alike), one wineserver and one long-lived Wine process kept alive
# for the run, all under an Xvfb display of the session's own; the 32-bit build's tests take a
# second prefix.
#   CM_WINEPREFIX     the prefix (default build/wineprefix of the checkout), whatever WINEPREFIX says
#   CM_WINE32_PREFIX  the 32-bit tests' prefix (default build/wineprefix32)
# A folder there that the project did not make (no .velloran-made mark of a Wine prefix in it) is
# refused and left as it is. A session holds its prefixes until it stops: a second session on
# one of them refuses, naming it and what holds it. The prefixes keep to themselves: their user
# folders (Desktop, Documents...) are folders of the prefix, and what Wine writes to the home
# folder while a prefix is made goes to a home folder of the prefix's own.
# Sourcing exports the Wine settings for the prefix; wine_session_stop ends what the session
# started and puts back every variable that sourcing or the session changed, as it was.

source "$(dirname "${BASH_SOURCE[0]}")/own-folder.sh"

# The variables this file sets, each saved as the caller had it (once: sourcing again in a
# session keeps the first state) and put back by wine_session_stop.
cm_wine_names() {
  echo DISPLAY WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH CM_WINEPREFIX CM_WINE32_PREFIX WINE64 WINE32 \
    CM_WINESERVER CM_XVFB_PID cm_wine_repo cm_wine_lock64 cm_wine_lock32 cm_wine_tmpdir cm_wine_owner
}
cm_wine_save() {
  declare -p cm_wine_saved >/dev/null 2>&1 && return
  declare -gA cm_wine_saved=()
  local name
  for name in $(cm_wine_names); do
    cm_wine_saved[$name]=$(declare -p "$name" 2>/dev/null) || cm_wine_saved[$name]=
  done
}
cm_wine_restore() {
  declare -p cm_wine_saved >/dev/null 2>&1 || return 0
  local name
  for name in $(cm_wine_names); do
    unset "$name" 2>/dev/null || true
    # What declare -p printed, made global: the value and the attributes (exported, with or
    # without a value) as they were.
    [ -z "${cm_wine_saved[$name]}" ] || eval "${cm_wine_saved[$name]/#declare /declare -g }"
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
  # No Mono or Gecko prompts, and no menu entries or file types of the prefix's programs made
  # in the user's desktop.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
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

# Runs a command in the prefix DIR: with the prefix's own home folder (where Wine looks for the
# user's folders and writes menus and file types), none of the session's locks open (a program
# that outlives the session would hold them), and the temporary folder that the session's servers
# were started with (a server's socket lives there: another would not find it).
cm_wine_in() { # DIR, command...
  local dir=$1
  shift
  (
    cm_wine_unlocked
    export WINEPREFIX=$dir HOME=$dir/.home
    export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache \
      XDG_STATE_HOME=$HOME/.local/state
    if [ -n "${cm_wine_tmpdir+x}" ]; then
      if [ "$cm_wine_tmpdir" = "-" ]; then unset TMPDIR; else export TMPDIR=$cm_wine_tmpdir; fi
    fi
    exec "$@"
  )
}

# Ends the server of the prefix DIR and every program of the prefix that it knows of, and waits
# until it has gone.
cm_wine_end_server() { # DIR
  cm_wine_in "$1" "$CM_WINESERVER" -k >/dev/null 2>&1 || true
  cm_wine_in "$1" "$CM_WINESERVER" -w >/dev/null 2>&1 || true
}

# Closes, in a subshell about to start a program, the session's locks.
cm_wine_unlocked() {
  local lock
  for lock in ${cm_wine_lock64:-} ${cm_wine_lock32:-} ${cm_wine_parent_lock:-} ${cm_wine_taking:-}; do
    eval "exec $lock<&-"
  done
}

# Why the prefix DIR cannot be taken: a folder that is not the project's, or one that another
# session holds.
cm_wine_in_the_way() { # DIR
  local legacy=
  [ -f "$1/.made" ] && legacy=" (a prefix made by an earlier version of these scripts outside the checkout's" \
    && legacy+=" build folder has a .made file in place of the mark: delete it yourself when it is one)"
  echo "wine: $1 is in the way: it is not a Wine prefix that this project made (no .velloran-made mark in it)," \
    "so it is left as it is$legacy; move it away, or name another folder with CM_WINEPREFIX" \
    "(CM_WINE32_PREFIX for the 32-bit tests' prefix)" >&2
}
cm_wine_in_use() { # DIR
  local holder
  holder=$(head -c 300 "$1/.velloran-session" 2>/dev/null | head -n 1)
  echo "wine: the prefix $1 is in use by another session${holder:+: $holder}; wait until that one stops" \
    "(wine_session_stop, or the end of its command), or name another folder with CM_WINEPREFIX" \
    "(CM_WINE32_PREFIX for the 32-bit tests' prefix)" >&2
}

# Whether a prefix can go at DIR: a folder there that the project did not make is refused,
# saying so (for a command that would refuse it only after a long build).
wine_prefix_usable() { # DIR
  if { [ -e "$1" ] || [ -L "$1" ]; } && ! own_folder_is "$1" "Wine prefix"; then
    cm_wine_in_the_way "$1"
    return 1
  fi
}

# Makes the prefix DIR: Wine's set-up, the crash debugger off and the user folders its own.
# A crash ends the crashing program at once (its exit code is the exception's) instead of
# starting winedbg, which can hang holding a test's pipes: the system starts the debugger that
# AeDebug names without asking (Auto 1), and one that cannot be started lets the program end.
# 32-bit programs read the key of the registry's 32-bit view.
cm_wine_make() { # DIR
  local dir=$1 keys="$1/.no-crash-debugger.reg" key link
  mkdir -p "$dir/.home" || return 1
  cm_wine_in "$dir" "$WINE64" wineboot -i </dev/null >/dev/null 2>&1
  { printf 'REGEDIT4\r\n'
    for key in 'HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
               'HKEY_LOCAL_MACHINE\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug'; do
      printf '\r\n[%s]\r\n"Debugger"="%s"\r\n"Auto"="1"\r\n' "$key" 'no-crash-debugger.exe %ld %ld'
    done; } >"$keys"
  if ! cm_wine_in "$dir" "$WINE64" reg import "$(winepath_of "$keys")" </dev/null >/dev/null 2>&1; then
    echo "wine: cannot make the prefix $dir" >&2
    cm_wine_end_server "$dir"
    return 1
  fi
  cm_wine_in "$dir" "$CM_WINESERVER" -w
  rm -f "$keys"
  # Wine links them to the home folder; a program of the prefix writes into the prefix.
  for link in "$dir"/drive_c/users/*/*; do
    if [ -L "$link" ]; then rm -f "$link" && mkdir "$link" || return 1; fi
  done
  touch "$dir/.velloran-ready"
}

# With the folder above DIR locked (where prefixes are made side by side, one at a time): takes
# DIR, ready for use, made anew with fresh; with hold, also holds it for a session (a lock on
# the prefix itself, its descriptor in the variable named by hold), refusing one that another
# session holds.
cm_wine_take() { # DIR, fresh, hold
  local dir=$1 fresh=$2 hold=$3 cm_wine_taking=
  own_folder_sweep "$dir" "Wine prefix"
  # A prefix of the scripts before the mark, right in the checkout's build folder (a test
  # command's, the demo's, the benchmarks'), can only be theirs: it is made anew, marked.
  if [ "$(dirname "$dir")" = "$cm_wine_repo/build" ] && [ -d "$dir" ] && [ ! -L "$dir" ] &&
     ! own_folder_is "$dir" "Wine prefix" && { [ -f "$dir/.made" ] || [ -f "$dir/.making" ]; }; then
    cm_wine_end_server "$dir"
    rm -rf "$dir"
  fi
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    if ! own_folder_is "$dir" "Wine prefix"; then
      cm_wine_in_the_way "$dir"
      return 1
    fi
    # A prefix in use is used as it is: a runner within a session needs no more.
    if [ -z "$hold" ] && [ -z "$fresh" ] && [ -f "$dir/.velloran-ready" ]; then return 0; fi
    exec {cm_wine_taking}<"$dir" || return 1
    if ! flock -x -n "$cm_wine_taking"; then
      exec {cm_wine_taking}<&-
      cm_wine_in_use "$dir"
      return 1
    fi
    if [ -n "$fresh" ] || [ ! -f "$dir/.velloran-ready" ]; then
      # Nothing holds it, so whatever runs on it is left over from an earlier run.
      cm_wine_end_server "$dir"
      own_folder_remove "$dir" "Wine prefix" || { exec {cm_wine_taking}<&-; echo "wine: cannot remove the prefix $dir" >&2; return 1; }
      exec {cm_wine_taking}<&-
      cm_wine_taking=
    fi
  fi
  if [ -z "$cm_wine_taking" ]; then
    if ! own_folder_make "$dir" "Wine prefix"; then
      cm_wine_in_the_way "$dir"
      return 1
    fi
    exec {cm_wine_taking}<"$dir" && flock -x -n "$cm_wine_taking" || return 1
    if ! cm_wine_make "$dir"; then
      exec {cm_wine_taking}<&-
      return 1
    fi
  fi
  if [ -n "$hold" ]; then
    printf -v "$hold" %s "$cm_wine_taking"
    echo "process $$ ($(tr '\0' ' ' </proc/$$/cmdline | head -c 200 | sed 's/ *$//')), since $(date '+%F %T')" \
      >"$dir/.velloran-session"
  else
    exec {cm_wine_taking}<&-
  fi
}

# Makes the prefix DIR (default CM_WINEPREFIX) unless it is ready (with fresh, anew); runs that
# make prefixes in one folder side by side wait for one another.
wine_prefix() { # [DIR] [fresh] [hold]
  local dir=${1:-$CM_WINEPREFIX} code cm_wine_parent_lock
  dir=$(realpath -m "$dir")
  mkdir -p "$(dirname "$dir")" && exec {cm_wine_parent_lock}<"$(dirname "$dir")" || return 1
  flock "$cm_wine_parent_lock"
  # In a condition: a caller's set -e would leave on the first failing test inside.
  if cm_wine_take "$dir" "${2:-}" "${3:-}"; then code=0; else code=$?; fi
  exec {cm_wine_parent_lock}<&-
  return "$code"
}

# The prefix DIR of a session, held by it: made anew, or with KEEP_WINEPREFIX=1 kept when it is
# ready.
cm_wine_session_prefix() { # DIR, variable of its lock
  local fresh=fresh
  [ "${KEEP_WINEPREFIX:-0}" = 1 ] && fresh=
  wine_prefix "$1" "$fresh" "$2"
}

# After a runner's program, outside a session: the server that the program started lingers a
# while; it is waited for, so that nothing is left running. Within a session (which holds the
# prefix) the session's server goes on.
cm_wine_after_run() { # DIR
  local lock
  exec {lock}<"$1" || return 0
  if flock -x -n "$lock"; then
    cm_wine_in "$1" "$CM_WINESERVER" -w >/dev/null 2>&1 || true
  fi
  exec {lock}<&-
}

# The persistent server of the prefix DIR; it is up when this returns (it goes into the
# background by itself once it serves). One that runs already (left by a program run outside a
# session) is taken as it is.
cm_wine_server() { # DIR
  local code=0
  cm_wine_in "$1" setsid -w "$CM_WINESERVER" -p </dev/null >/dev/null 2>&1 || code=$?
  [ "$code" = 0 ] || [ "$code" = 2 ] || { echo "wine: the wineserver of $1 did not start (exit code $code)" >&2; return 1; }
}

# An Xvfb display of the session's own: Xvfb picks a free one itself and says which once it
# serves, so two sessions never take the same one.
cm_wine_display() {
  local tmp n=
  tmp=$(mktemp -d) && mkfifo "$tmp/display" || return 1
  (cm_wine_unlocked; exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp) \
    </dev/null >/dev/null 2>"$tmp/errors" 3>"$tmp/display" &
  CM_XVFB_PID=$!
  read -r -t 30 n <"$tmp/display" || true
  if ! [[ "$n" =~ ^[0-9]+$ ]]; then
    echo "wine: Xvfb did not start: $(tail -n 5 "$tmp/errors" | tr '\n' ' ')" >&2
    rm -rf "$tmp"
    return 1
  fi
  rm -rf "$tmp"
  export DISPLAY=":$n"
}

# The long-lived Wine process; it is up (attached to the server, the desktop made) when this
# returns: it says so on its standard output.
cm_wine_keepalive() { # program
  local tmp line=
  tmp=$(mktemp -d) && mkfifo "$tmp/up" || return 1
  cm_wine_in "$CM_WINEPREFIX" setsid "$WINE64" "$1" </dev/null >"$tmp/up" 2>/dev/null &
  read -r -t 120 line <"$tmp/up" || true
  rm -rf "$tmp"
  [ "$line" = up ] || { echo "wine: $1 did not start in the prefix $CM_WINEPREFIX" >&2; return 1; }
}

# Starts the session: the display, the prefix held, its server, and the long-lived process when
# its program is given. A start that fails ends what it started and returns 1.
wine_session_start() { # [keepalive program]
  local keepalive=${1:-}
  cm_wine_enter
  if [ -n "${cm_wine_lock64:-}" ]; then
    echo "wine: a session runs already in this shell (on $CM_WINEPREFIX); stop it first (wine_session_stop)" >&2
    return 1
  fi
  [ -n "${TMPDIR+x}" ] && cm_wine_tmpdir=$TMPDIR || cm_wine_tmpdir=-
  cm_wine_owner=$BASHPID
  # A display first: a session started without one keeps failing to make windows.
  if ! { cm_wine_display && cm_wine_session_prefix "$CM_WINEPREFIX" cm_wine_lock64 && cm_wine_server "$CM_WINEPREFIX" &&
         { [ -z "$keepalive" ] || [ ! -f "$keepalive" ] || cm_wine_keepalive "$keepalive"; }; }; then
    cm_wine_end || true
    return 1
  fi
}

# The 32-bit tests' prefix and its server, for the run (after wine_session_start).
wine32_session_start() {
  cm_wine_enter
  if [ -n "${cm_wine_lock32:-}" ]; then return 0; fi
  if ! { cm_wine_session_prefix "$CM_WINE32_PREFIX" cm_wine_lock32 && cm_wine_server "$CM_WINE32_PREFIX"; }; then
    cm_wine_end_prefix "$CM_WINE32_PREFIX" cm_wine_lock32 || true
    return 1
  fi
}

# Ends what runs on the prefix DIR that this session holds (the lock's descriptor in the
# variable named), and lets it go.
cm_wine_end_prefix() { # DIR, lock variable
  local dir=$1 fd=${!2:-} pid
  [ -n "$fd" ] || return 0
  cm_wine_end_server "$dir"
  # Wine's own processes of the prefix that the server no longer knew of (one that was still
  # starting, say): nothing else may use the prefix while the session holds it.
  for pid in $(cm_wine_processes "$dir"); do kill -KILL "$pid" 2>/dev/null || true; done
  rm -f "$dir/.velloran-session"
  exec {fd}<&-
  unset "$2"
}

# The processes of Wine's own programs (its loaders and servers) that run in the prefix DIR.
cm_wine_processes() { # DIR
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in /usr/lib/wine/* | */wine*) ;; *) continue ;; esac
    if tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$1"; then echo "${proc#/proc/}"; fi
  done
  return 0
}

# Ends everything the session started: the prefixes' servers and processes, and the display.
# Only the shell that started it does: a subshell's copy of the session's variables is not one.
cm_wine_end() {
  [ -z "${cm_wine_owner:-}" ] || [ "$cm_wine_owner" = "$BASHPID" ] || return 0
  cm_wine_end_prefix "$CM_WINE32_PREFIX" cm_wine_lock32
  cm_wine_end_prefix "$CM_WINEPREFIX" cm_wine_lock64
  if [ -n "${CM_XVFB_PID:-}" ]; then
    kill "$CM_XVFB_PID" >/dev/null 2>&1 || true
    wait "$CM_XVFB_PID" 2>/dev/null || true
    unset CM_XVFB_PID
  fi
  return 0
}

# Ends the session and puts the caller's variables back.
wine_session_stop() {
  # In conditions: a caller's set -e would leave the rest undone.
  cm_wine_end || true
  cm_wine_restore || true
  return 0
}
