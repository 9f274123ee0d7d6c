#!/usr/bin/env bash
# Runs one Windows program under 32-bit Wine with the project's settings, at most
# CM_WINE32_TIMEOUT seconds (default 1200): the 32-bit prefix is made on first use, and the
# session kept alive by CM_WINE32_KEEPALIVE (a program that never ends) when it is given.
source "$(dirname "$0")/wine-session.sh"
wine32_prefix || exit 1
wine32_session "${CM_WINE32_KEEPALIVE:-}"
# The session's system processes that a program starts keep its standard error for their life:
# a file takes it, not the caller's pipe (ctest would wait for them).
errors=$(mktemp)
timeout --kill-after=10 "${CM_WINE32_TIMEOUT:-1200}" env "${WINE32_ENV[@]}" "$WINE32" "$@" 2>"$errors"
code=$?
cat "$errors" >&2
rm -f "$errors"
exit "$code"
