#!/usr/bin/env bash
# Runs one Windows program under Wine 64-bit with the project's settings, in the project's prefix
# (CM_WINEPREFIX, default build/wineprefix, made on first use; see wine-session.sh).
source "$(dirname "$0")/wine-session.sh"
wine_prefix "$CM_WINEPREFIX" || exit 1
cm_wine_in "$CM_WINEPREFIX" "$WINE64" "$@"
code=$?
cm_wine_after_run "$CM_WINEPREFIX"
exit "$code"
