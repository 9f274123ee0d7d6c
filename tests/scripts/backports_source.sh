#!/usr/bin/env bash
# The set-up's backports entry takes the mirror of the machine's own Debian 12 source: from apt's
# deb822 list or from a sources.list (or a list after them), with its keyring and architectures,
# as apt reads the lists (a disabled entry is none), and none when no list names bookworm.
#   backports_source.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
script="$(dirname "$0")/../../scripts/backports-source.sh"
# what, expected output (empty: refused, naming bookworm-backports; "!REGEX": refused, the message
# matching REGEX), then the lists: NAME TEXT (or "none": not there), in the order given
check_lists() {
  local what=$1 expected=$2 out code names=()
  shift 2
  while [ $# -gt 0 ]; do
    [ "$2" = none ] || printf '%s' "$2" >"$work/$1"
    names+=("$work/$1")
    shift 2
  done
  out=$(bash "$script" "${names[@]}" 2>"$work/err")
  code=$?
  rm -f "${names[@]}"
  if [ -z "$expected" ]; then
    [ "$code" != 0 ] && grep -q "bookworm-backports" "$work/err" || fail "$what: not refused ($out)"
  elif [ "${expected:0:1}" = "!" ]; then
    [ "$code" != 0 ] && [ -z "$out" ] && grep -qE "${expected:1}" "$work/err" ||
      fail "$what: not refused as expected (exit $code) $out $(cat "$work/err")"
  elif [ "$code" != 0 ] || [ "$out" != "$expected" ]; then
    fail "$what: got (exit $code) $out $(cat "$work/err")"
  fi
}
check() { # what, deb822 text (or "none"), sources.list text (or "none"), expected output (empty: refused)
  check_lists "$1" "$4" debian.sources "$2" sources.list "$3"
}
# URIs, Signed-By (a folded one as it is), Architectures
entry() {
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main' "$1"
  [ -z "${3:-}" ] || printf '\nArchitectures: %s' "$3"
  [ -z "${2:-}" ] || printf '\nSigned-By:%s%s' "$([ "${2:0:1}" = $'\n' ] || echo " ")" "$2"
}

check "deb822, the security entry first" $'Types: deb\nURIs: http://mirror.example/debian-security\nSuites: bookworm-security\nComponents: main\n\nTypes: deb\n# a comment\nURIs: http://mirror.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' none \
  "$(entry http://mirror.example/debian /usr/share/keyrings/debian-archive-keyring.gpg)"
check "deb822, a disabled entry and a deb-src one skipped" $'Types: deb\nURIs: http://old.example/debian\nSuites: bookworm\nEnabled: no\n\nTypes: deb-src\nURIs: http://src.example/debian\nSuites: bookworm\n\nTypes: deb deb-src\nURIs: http://proxy.example:3142/debian\nSuites: bookworm\nComponents: main\n' none \
  "$(entry http://proxy.example:3142/debian)"
check "sources.list with options" none $'# deb http://commented.example/debian bookworm main\ndeb-src http://src.example/debian bookworm main\ndeb [arch=amd64 signed-by=/etc/apt/keyrings/company.gpg] https://apt.company.example/debian bookworm main contrib\n' \
  "$(entry https://apt.company.example/debian /etc/apt/keyrings/company.gpg amd64)"
check "sources.list, a deb822 list without bookworm" $'Types: deb\nURIs: http://x.example/node\nSuites: nodistro\n' $'deb http://mirror.example/debian bookworm main\n' \
  "$(entry http://mirror.example/debian)"
check "no bookworm source" $'Types: deb\nURIs: http://x.example/node\nSuites: nodistro\n' $'deb http://mirror.example/debian trixie main\n' ""
check "no list at all" none none ""

# Enabled is apt's boolean, wherever it stands in the paragraph.
on=$'Types: deb\nURIs: http://on.example/debian\nSuites: bookworm\nComponents: main\n'
for word in no No false FALSE without off disable 0; do
  check "deb822, Enabled: $word before Types" "Enabled: $word"$'\nTypes: deb\nURIs: http://off.example/debian\nSuites: bookworm\nComponents: main\n\n'"$on" none \
    "$(entry http://on.example/debian)"
done
for word in yes true on 1; do
  check "deb822, Enabled: $word" $'Types: deb\nURIs: http://off.example/debian\nSuites: bookworm\nComponents: main\nEnabled: '"$word"$'\n\n'"$on" none \
    "$(entry http://off.example/debian)"
done

# The keyring and the architectures come along, whatever their form.
key=$'\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mDMEYCQjIxYJKwYBBAHaRw8BAQdAD/P5Nvvnvk66SxBBHDbhRml9ORg1WV5CvzKY\n =IE0r\n -----END PGP PUBLIC KEY BLOCK-----'
check "deb822, a key block of its own and architectures" \
  $'Types: deb\nURIs: https://apt.company.example/debian\nSuites: bookworm\nComponents: main\nSigned-By:'"$key"$'\nArchitectures: amd64\n' none \
  "$(entry https://apt.company.example/debian "$key" amd64)"
check "deb822, a key block's comment line dropped, the fields after it kept" \
  $'Types: deb\nSigned-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n# the company key\n mDMEYCQjIxYJKwYBBAHaRw8BAQdAD/P5Nvvnvk66SxBBHDbhRml9ORg1WV5CvzKY\n =IE0r\n -----END PGP PUBLIC KEY BLOCK-----\nURIs: https://apt.company.example/debian\nSuites: bookworm\nComponents: main\n' none \
  "$(entry https://apt.company.example/debian "$key")"
check "deb822, key fingerprints and several URIs" \
  $'Types: deb\nURIs: http://a.example/debian\n http://b.example/debian\nSuites: bookworm\nComponents: main\nSigned-By: 4CB50190207B4758A3F73A796ED0E7B82643E131 ABCD1234ABCD1234ABCD1234ABCD1234ABCD1234\n' none \
  "$(entry "http://a.example/debian http://b.example/debian" "4CB50190207B4758A3F73A796ED0E7B82643E131 ABCD1234ABCD1234ABCD1234ABCD1234ABCD1234")"
check "sources.list, architectures listed with commas, a comment after the entry" none \
  $'deb [ arch=amd64,i386 signed-by=/etc/apt/keyrings/m.gpg ] http://m.example/debian bookworm main # deb http://other.example/debian bookworm main\n' \
  "$(entry http://m.example/debian /etc/apt/keyrings/m.gpg "amd64 i386")"
check "sources.list, architectures added and removed" none $'deb [arch+=armhf arch-=i386] http://m.example/debian bookworm main\n' \
  $'Types: deb\nURIs: http://m.example/debian\nSuites: bookworm-backports\nComponents: main\nArchitectures-Add: armhf\nArchitectures-Remove: i386'
check "both lists with Windows line ends" $'Types: deb\r\nURIs: http://nodistro.example/node\r\nSuites: nodistro\r\n' \
  $'deb http://crlf.example/debian bookworm main\r\n' "$(entry http://crlf.example/debian)"

# The lists after the first two are read too (a company's own), in the order given.
check_lists "a company's deb822 list after the others" "$(entry https://apt.company.example/debian)" \
  debian.sources none sources.list $'deb http://mirror.example/debian trixie main\n' \
  company.sources $'Types: deb\nURIs: https://apt.company.example/debian\nSuites: bookworm bookworm-updates\nComponents: main\n'
check_lists "the first list that names bookworm wins" "$(entry http://first.example/debian)" \
  debian.sources $'Types: deb\nURIs: http://first.example/debian\nSuites: bookworm\nComponents: main\n' \
  company.list $'deb http://second.example/debian bookworm main\n'

# A list that apt cannot read is refused, naming its line, not read past.
check "deb822, a one-line entry in it" $'Types: deb\nURIs: http://m.example/debian\nSuites: bookworm\nComponents: main\n\ndeb http://m.example/debian bookworm main\n' none \
  '!debian\.sources:6: neither a field'
check "deb822, a continuation line first" $' URIs: http://m.example/debian\n' none '!debian\.sources:1: a continuation line'
check "deb822, an entry without URIs" $'Types: deb\nSuites: bookworm\nComponents: main\n' none '!debian\.sources:1: an entry without'
check "sources.list, an unknown type" none $'deb http://m.example/debian bookworm main\ndeb-foo http://m.example/debian bookworm main\n' \
  '!sources\.list:2: the type deb-foo'
check "sources.list, options never closed" none $'deb [arch=amd64 http://m.example/debian bookworm main\n' '!sources\.list:1: options opened'
check "sources.list, no component" none $'deb http://m.example/debian bookworm\n' '!sources\.list:1: .*component'

script_test_end "backports_source: every case passed"
