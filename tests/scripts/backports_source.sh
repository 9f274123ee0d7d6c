#!/usr/bin/env bash
# The set-up's backports entry takes the mirror of the machine's own Debian 12 source: from apt's
# deb822 list or from a sources.list, with its keyring, and none when neither names bookworm.
#   backports_source.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
script="$(dirname "$0")/../../scripts/backports-source.sh"
check() { # what, deb822 text (or "none"), sources.list text (or "none"), expected output (empty: refused)
  local what=$1 expected=$4 out
  [ "$2" = none ] || printf '%s' "$2" >"$work/debian.sources"
  [ "$3" = none ] || printf '%s' "$3" >"$work/sources.list"
  out=$(bash "$script" "$work/debian.sources" "$work/sources.list" 2>"$work/err")
  local code=$?
  rm -f "$work/debian.sources" "$work/sources.list"
  if [ -z "$expected" ]; then
    [ "$code" != 0 ] && grep -q "bookworm-backports" "$work/err" || fail "$what: not refused ($out)"
  elif [ "$code" != 0 ] || [ "$out" != "$expected" ]; then
    fail "$what: got (exit $code) $out $(cat "$work/err")"
  fi
}
entry() { printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main' "$1"; [ -z "${2:-}" ] || printf '\nSigned-By: %s' "$2"; }

check "deb822, the security entry first" $'Types: deb\nURIs: http://mirror.example/debian-security\nSuites: bookworm-security\nComponents: main\n\nTypes: deb\n# a comment\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' none \
  "$(entry http://mirror.example/debian /usr/share/keyrings/debian-archive-keyring.gpg)"
check "deb822, a disabled entry and a deb-src one skipped" $'Types: deb\nURIs: http://old.example/debian\nSuites: bookworm\nEnabled: no\n\nTypes: deb-src\nURIs: http://src.example/debian\nSuites: bookworm\n\nTypes: deb deb-src\nURIs: http://proxy.example:3142/debian\nSuites: bookworm\nComponents: main\n' none \
  "$(entry http://proxy.example:3142/debian)"
check "sources.list with options" none $'# deb http://commented.example/debian bookworm main\ndeb-src http://src.example/debian bookworm main\ndeb [arch=amd64 signed-by=/etc/apt/keyrings/company.gpg] https://apt.company.example/debian bookworm main contrib\n' \
  "$(entry https://apt.company.example/debian /etc/apt/keyrings/company.gpg)"
check "sources.list, a deb822 list without bookworm" $'Types: deb\nURIs: http://x.example/node\nSuites: nodistro\n' $'deb http://mirror.example/debian bookworm main\n' \
  "$(entry http://mirror.example/debian)"
check "no bookworm source" $'Types: deb\nURIs: http://x.example/node\nSuites: nodistro\n' $'deb http://mirror.example/debian trixie main\n' ""
check "no list at all" none none ""

script_test_end "backports_source: every case passed"
