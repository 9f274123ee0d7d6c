#!/usr/bin/env bash
# The Wine session, sourced into a user's shell, takes only prefixes of its own: the prefix that
# the shell's WINEPREFIX names, and a folder of the user's in the way of the project's prefix,
# are left as they were, with and without KEEP_WINEPREFIX=1, and after wine_session_stop the
# shell's DISPLAY and Wine variables are what they were before the session was sourced.
#   wine_session.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
session="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-session.sh"

# The user's shell: a prefix of their own with a program installed in it, and settings of theirs.
users="$work/users-prefix"
mkdir -p "$users/drive_c"
echo "the user's program" >"$users/drive_c/program.exe"
export WINEPREFIX=$users
export WINEARCH=win32
export DISPLAY=":4242"
WINEDLLOVERRIDES="theirs=n"  # set, not exported
unset WINEDEBUG WINE64 WINE32 CM_XVFB_PID
# The project's prefixes of this test, away from those of the test command's own session.
export CM_WINEPREFIX="$work/prefix"
CM_WINE32_PREFIX="$work/prefix32"

state() {
  local name
  for name in DISPLAY WINEPREFIX WINEDEBUG WINEDLLOVERRIDES WINEARCH CM_WINEPREFIX CM_WINE32_PREFIX WINE64 WINE32 \
              CM_WINESERVER CM_XVFB_PID; do
    declare -p "$name" 2>/dev/null || echo "$name unset"
  done
}
before=$(state)
untouched() { # what
  [ "$(cd "$users" && find . | sort | tr '\n' ' ')" = ". ./drive_c ./drive_c/program.exe " ] &&
    [ "$(cat "$users/drive_c/program.exe")" = "the user's program" ] || fail "$1: the user's prefix changed: it holds $(ls -A "$users" | tr "\n" " ")"
}
same_state() { # what
  local after
  after=$(state)
  [ "$after" = "$before" ] || fail "$1: the shell's variables changed: $(diff <(echo "$before") <(echo "$after") | tr '\n' ' ')"
}

# A session as the README runs it, the prefixes kept where made already (they are not yet), in a
# shell that stops at the first failing command, as the test command's does.
(
  set -eo pipefail
  source "$session"
  KEEP_WINEPREFIX=1 wine_session_start || fail "kept: the session did not start"
  wine32_session_start || fail "kept: the 32-bit tests' prefix was not made"
  [ "$WINEPREFIX" = "$work/prefix" ] || fail "kept: the session's prefix is $WINEPREFIX"
  [ -f "$work/prefix/.made" ] && [ -f "$work/prefix/system.reg" ] || fail "kept: no prefix made at $work/prefix"
  [ -f "$work/prefix32/.made" ] || fail "kept: no prefix made at $work/prefix32"
  [ "$DISPLAY" != ":4242" ] || fail "kept: the session's programs have no display of their own"
  "$WINE64" cmd /c "echo in the session" </dev/null | grep -q "in the session" || fail "kept: the prefix runs no program"
  echo "the session's own" >"$work/prefix/stale"
  wine_session_stop
  untouched kept
  same_state kept
  exit "$failures"
) || failures=$((failures + $?))

# Made anew: the project's own prefix goes, the user's stays.
(
  source "$session"
  wine_session_start || fail "anew: the session did not start"
  [ ! -e "$work/prefix/stale" ] && [ -f "$work/prefix/.made" ] || fail "anew: the project's prefix was not made anew"
  wine_session_stop
  untouched anew
  same_state anew
  exit "$failures"
) || failures=$((failures + $?))

# A folder of the user's where the project's prefix goes: refused, named, and left as it was.
mkdir -p "$work/in-the-way"
echo "the user's file" >"$work/in-the-way/file.txt"
for keep in 0 1; do
  (
    CM_WINEPREFIX="$work/in-the-way"
    before=$(state)
    source "$session"
    if KEEP_WINEPREFIX=$keep wine_session_start 2>"$work/refusal.txt"; then
      fail "in the way (KEEP_WINEPREFIX=$keep): the session started"
    fi
    grep -qF "wine: $work/in-the-way is in the way" "$work/refusal.txt" ||
      fail "in the way (KEEP_WINEPREFIX=$keep): the refusal does not name the folder: $(cat "$work/refusal.txt")"
    wine_session_stop
    [ "$(ls -A "$work/in-the-way")" = "file.txt" ] && [ "$(cat "$work/in-the-way/file.txt")" = "the user's file" ] ||
      fail "in the way (KEEP_WINEPREFIX=$keep): the folder changed: $(ls -A "$work/in-the-way")"
    untouched "in the way"
    same_state "in the way (KEEP_WINEPREFIX=$keep)"
    exit "$failures"
  ) || failures=$((failures + $?))
done
# The 32-bit runner refuses it as well.
CM_WINE32_PREFIX="$work/in-the-way" bash "$(dirname "$session")/wine32-run.sh" cmd /c exit 2>/dev/null &&
  fail "in the way: the 32-bit runner ran"
[ "$(ls -A "$work/in-the-way")" = "file.txt" ] || fail "in the way: the 32-bit runner changed the folder"

script_test_end "wine_session: nothing of the user's changed"
