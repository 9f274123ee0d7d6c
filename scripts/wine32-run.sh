#!/usr/bin/env bash
# Runs one Windows program under 32-bit Wine with the project's settings, at most
# CM_WINE32_TIMEOUT seconds (default 1200): the 32-bit prefix is made on first use.
source "$(dirname "$0")/wine-session.sh"
wine32_prefix || exit 1
wine32_server
exec timeout --kill-after=10 "${CM_WINE32_TIMEOUT:-1200}" env WINEPREFIX="$WINE32_PREFIX" WINEARCH=win32 "$WINE32" "$@"
