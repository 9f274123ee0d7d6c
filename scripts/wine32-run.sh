#!/usr/bin/env bash
# Runs one Windows program under 32-bit Wine with the project's settings, in the 32-bit tests'
# prefix (CM_WINE32_PREFIX, made on first use), at most CM_WINE32_TIMEOUT seconds (default 1200).
source "$(dirname "$0")/wine-session.sh"
wine_prefix "$CM_WINE32_PREFIX" || exit 1
export WINEPREFIX=$CM_WINE32_PREFIX
# The session's system processes that a program starts keep its standard error for their life:
# a file takes it, not the caller's pipe (ctest would wait for them).
errors=$(mktemp)
cm_wine_in "$CM_WINE32_PREFIX" timeout --kill-after=10 "${CM_WINE32_TIMEOUT:-1200}" "$WINE32" "$@" 2>"$errors"
code=$?
cat "$errors" >&2
rm -f "$errors"
cm_wine_after_run "$CM_WINE32_PREFIX"
exit "$code"
