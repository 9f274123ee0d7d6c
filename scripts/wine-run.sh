#!/usr/bin/env bash
# Runs one Windows program under Wine 64-bit with the project's settings, in the project's prefix
# (CM_WINEPREFIX, default build/wineprefix; see wine-session.sh).
source "$(dirname "$0")/wine-session.sh"
exec "$WINE64" "$@"
