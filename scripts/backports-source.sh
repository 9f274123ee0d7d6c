#!/usr/bin/env bash
# Prints the apt source of Debian 12's backports suite on the mirror of the machine's own Debian
# 12 source: the URIs, the architectures and the keyring (a path, fingerprints or a key block of
# its own) of the first enabled deb entry for bookworm in the LISTs, read in the order given (the
# ones missing are skipped). Fails, saying so, when none names one, or when a list is one that apt
# cannot read either.
#   backports-source.sh LIST...
set -euo pipefail
lists=()
for list in "$@"; do
  if [ -f "$list" ]; then lists+=("$list"); fi
done
entry=$(awk -v query=mirror -f "$(dirname "$0")/apt-lists.awk" "${lists[@]}" </dev/null) || exit 1
if [ -n "$entry" ]; then
  printf '%s\n' "$entry"
  exit 0
fi
echo "setup: no enabled Debian 12 (bookworm) deb entry in ${*:-no list at all} names a mirror for bookworm-backports;" \
  "add a bookworm-backports source to apt yourself" >&2
exit 1
