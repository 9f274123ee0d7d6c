#!/usr/bin/env bash
# The Wine session, sourced into a user's shell, keeps to what it made: the prefix that the
# shell's WINEPREFIX names and a folder of the user's in the way of the project's prefix are left
# as they were, with and without KEEP_WINEPREFIX=1; after wine_session_stop the shell's variables
# are exactly what they were before the session was sourced, and nothing the session started
# runs, however soon the stop comes and whether or not the start failed; a second session on a
# prefix in use refuses and leaves the first working; and nothing is written into the home folder.
#   wine_session.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
session="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-session.sh"
keepalive="$(cd "$(dirname "$0")/../.." && pwd)/build/win64/tests/support/keepalive.exe"
[ -f "$keepalive" ] || keepalive=${CM_WIN64_DIR:-}/tests/support/keepalive.exe

# The user's shell: a prefix of their own with a program installed in it, settings of theirs, and
# a home folder that must stay empty.
users="$work/users-prefix"
mkdir -p "$users/drive_c" "$work/home"
echo "the user's program" >"$users/drive_c/program.exe"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME
export WINEPREFIX=$users
export WINEARCH=win32
export DISPLAY=":4242"
WINEDLLOVERRIDES="theirs=n"  # set, not exported
unset WINEDEBUG WINE64 WINE32 CM_XVFB_PID
declare -x WINEDEBUG         # exported, with no value
# The project's prefixes of this test, away from those of the test command's own session.
export CM_WINEPREFIX="$work/prefix"
CM_WINE32_PREFIX="$work/prefix32"
# Every process started from here on carries it: the session's leftovers are found by it.
export WINE_SESSION_TEST_MARK=$work

# Every variable of the shell but those that bash itself changes as it runs.
state() {
  declare -p | grep -vE '^declare -[-a-zA-Z]* (BASH[A-Z_]*|SHELLOPTS|_|SECONDS|RANDOM|SRANDOM|LINENO|EPOCH[A-Z]*|PIPESTATUS|FUNCNAME|OLDPWD|failures|before|after|keep)(=|$)'
}
before=$(state)
untouched() { # what
  [ "$(cd "$users" && find . | sort | tr '\n' ' ')" = ". ./drive_c ./drive_c/program.exe " ] &&
    [ "$(cat "$users/drive_c/program.exe")" = "the user's program" ] || fail "$1: the user's prefix changed: it holds $(ls -A "$users" | tr "\n" " ")"
  [ -z "$(ls -A "$work/home")" ] || fail "$1: written into the home folder: $(cd "$work/home" && find . | tr '\n' ' ')"
}
same_state() { # what
  local after
  after=$(state)
  [ "$after" = "$before" ] || fail "$1: the shell's variables changed: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
}
# Xvfb and Wine's processes started from this test that still run.
leftovers() {
  local proc exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    case "$exe" in */Xvfb | /usr/lib/wine/* | */wine*) ;; *) continue ;; esac
    tr '\0' '\n' <"$proc/environ" 2>/dev/null | grep -qxF "WINE_SESSION_TEST_MARK=$work" &&
      echo "${proc#/proc/} $(tr '\0' ' ' <"$proc/cmdline")"
  done
}
nothing_runs() { # what
  local left
  left=$(leftovers)
  [ -z "$left" ] || fail "$1: still running: $(tr '\n' ';' <<<"$left")"
}

# A session as the README runs it, the prefixes kept where made already (they are not yet), in a
# shell that stops at the first failing command, as the test command's does.
(
  set -eo pipefail
  source "$session"
  KEEP_WINEPREFIX=1 wine_session_start "$keepalive" || fail "kept: the session did not start"
  wine32_session_start || fail "kept: the 32-bit tests' prefix was not made"
  [ "$WINEPREFIX" = "$work/prefix" ] || fail "kept: the session's prefix is $WINEPREFIX"
  [ -f "$work/prefix/.velloran-ready" ] && [ -f "$work/prefix/system.reg" ] || fail "kept: no prefix made at $work/prefix"
  [ -f "$work/prefix32/.velloran-ready" ] || fail "kept: no prefix made at $work/prefix32"
  [ "$DISPLAY" != ":4242" ] || fail "kept: the session's programs have no display of their own"
  "$WINE64" cmd /c "echo in the session" </dev/null | grep -q "in the session" || fail "kept: the prefix runs no program"
  echo "the session's own" >"$work/prefix/stale"
  wine_session_stop
  nothing_runs kept
  untouched kept
  same_state kept
  exit "$failures"
) || failures=$((failures + $?))

# Made anew: the project's own prefix goes, the user's stays; a program writing to its user
# folders writes into the prefix.
(
  source "$session"
  wine_session_start || fail "anew: the session did not start"
  [ ! -e "$work/prefix/stale" ] && [ -f "$work/prefix/.velloran-ready" ] || fail "anew: the project's prefix was not made anew"
  "$WINE64" cmd /c 'echo desktop> %USERPROFILE%\Desktop\probe.txt' </dev/null
  "$WINE64" cmd /c 'echo documents> %USERPROFILE%\Documents\probe.txt' </dev/null
  [ "$(cat "$work"/prefix/drive_c/users/*/Desktop/probe.txt | tr -d '\r')" = desktop ] &&
    [ "$(cat "$work"/prefix/drive_c/users/*/Documents/probe.txt | tr -d '\r')" = documents ] ||
    fail "anew: the user folders are not the prefix's: $(ls -l "$work"/prefix/drive_c/users/*/ | tr '\n' ' ')"
  wine_session_stop
  nothing_runs anew
  untouched anew
  same_state anew
  exit "$failures"
) || failures=$((failures + $?))

# A start and a stop back to back, with the 32-bit session, and the start's servers and its
# long-lived process started but not yet settled: nothing runs after the stop, nor a while later.
(
  set -e
  source "$session"
  KEEP_WINEPREFIX=1 wine_session_start "$keepalive"
  KEEP_WINEPREFIX=1 wine32_session_start
  wine_session_stop
  nothing_runs "back to back"
  sleep 5
  nothing_runs "back to back, 5 s later"
  same_state "back to back"
  exit "$failures"
) || failures=$((failures + $?))

# A second session on a prefix in use, not kept (it would be made anew), from another shell:
# it refuses, naming the prefix and its session; the first goes on, and once it has stopped, a
# new session takes the prefix.
(
  source "$session"
  KEEP_WINEPREFIX=1 wine_session_start "$keepalive" || fail "two: the first session did not start"
  if env -u CM_XVFB_PID bash -c 'source "$1"; wine_session_start "$2"' _ "$session" "$keepalive" 2>"$work/second.txt"; then
    fail "two: the second session started"
  fi
  grep -qF "wine: the prefix $work/prefix is in use by another session: process $$ " "$work/second.txt" ||
    fail "two: the refusal does not name the prefix and its session: $(cat "$work/second.txt")"
  "$WINE64" cmd /c "echo still in the session" </dev/null | grep -q "still in the session" ||
    fail "two: the first session's prefix runs no program after the second's refusal"
  [ -f "$work/prefix/.velloran-ready" ] && [ -f "$work/prefix/system.reg" ] || fail "two: the prefix was changed"
  wine_session_stop
  nothing_runs "two sessions"
  KEEP_WINEPREFIX=1 wine_session_start || fail "two: no session starts on the prefix after the first stopped"
  "$WINE64" cmd /c "echo the next session" </dev/null | grep -q "the next session" || fail "two: the next session runs no program"
  wine_session_stop
  nothing_runs "the next session"
  same_state "two sessions"
  exit "$failures"
) || failures=$((failures + $?))

# A folder of the user's where the project's prefix goes: refused, named, and left as it was,
# also when it holds files by the names that the earlier scripts marked their prefixes with.
mkdir -p "$work/in-the-way"
echo "the user's file" >"$work/in-the-way/file.txt"
touch "$work/in-the-way/.making"
for keep in 0 1; do
  (
    CM_WINEPREFIX="$work/in-the-way"
    before=$(state)
    source "$session"
    if KEEP_WINEPREFIX=$keep wine_session_start "$keepalive" 2>"$work/refusal.txt"; then
      fail "in the way (KEEP_WINEPREFIX=$keep): the session started"
    fi
    grep -qF "wine: $work/in-the-way is in the way" "$work/refusal.txt" ||
      fail "in the way (KEEP_WINEPREFIX=$keep): the refusal does not name the folder: $(cat "$work/refusal.txt")"
    nothing_runs "in the way (KEEP_WINEPREFIX=$keep), before the stop"
    wine_session_stop
    [ "$(ls -A "$work/in-the-way" | tr '\n' ' ')" = ".making file.txt " ] && [ "$(cat "$work/in-the-way/file.txt")" = "the user's file" ] ||
      fail "in the way (KEEP_WINEPREFIX=$keep): the folder changed: $(ls -A "$work/in-the-way")"
    untouched "in the way"
    same_state "in the way (KEEP_WINEPREFIX=$keep)"
    exit "$failures"
  ) || failures=$((failures + $?))
done
# Refused under set -e with no stop, as a user's script that runs the README's commands ends:
# the display it started ends with the start.
CM_WINEPREFIX="$work/in-the-way" bash -ec 'source "$1"; wine_session_start; echo "not reached"' _ "$session" \
  >"$work/refused.txt" 2>&1 && fail "refused under set -e: the script went on"
grep -q "not reached" "$work/refused.txt" && fail "refused under set -e: the script went on"
nothing_runs "refused under set -e"
# The 32-bit runner refuses it as well.
CM_WINE32_PREFIX="$work/in-the-way" bash "$(dirname "$session")/wine32-run.sh" cmd /c exit 2>/dev/null &&
  fail "in the way: the 32-bit runner ran"
[ "$(ls -A "$work/in-the-way" | tr '\n' ' ')" = ".making file.txt " ] || fail "in the way: the 32-bit runner changed the folder"
untouched "at the end"

script_test_end "wine_session: nothing of the user's changed, nothing left running"
