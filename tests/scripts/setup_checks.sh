#!/usr/bin/env bash
# The set-up says "ready" only on a machine that is: apt's deb-src twins of Debian 12's archive
# (taken from whichever lists name it), an enabled bookworm-backports entry, and a registration of
# qemu-i386 that starts a 32-bit program. Otherwise it writes what is missing, or refuses with a
# message and leaves the machine as it was. Each case runs scripts/setup.sh on a machine of its own:
# apt's folder and binfmt_misc's of the case, and stubs of the root, apt and package commands.
#   setup_checks.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
repo="$(dirname "$0")/../.."
bin=$work/bin
mkdir -p "$bin"
stub() { # name, body
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
stub sudo 'exec "$@"'
stub dpkg '[ "$1" = --print-foreign-architectures ] && echo i386 || echo "dpkg $*" >>"$STUB_LOG"'
stub dpkg-query 'case "$2" in *Status*) printf "install ok installed" ;; *Version*) printf "1:10.0.2+ds-2~bpo12+1" ;; esac'
stub apt-get 'echo "apt-get $*" >>"$STUB_LOG"'
stub mount 'echo "mount $*" >>"$STUB_LOG"; exit 1'
# binfmt_misc as the kernel has it: a 32-bit program starts under the first enabled registration
# when binfmt_misc is switched on, else it cannot be executed.
stub wine32 'read -r status <"$CM_BINFMT_DIR/status"
for entry in "$CM_BINFMT_DIR"/*; do
  [ "$status" = enabled ] && [ "$(head -n 1 "$entry")" = enabled ] || continue
  interpreter=$(sed -n "s/^interpreter //p" "$entry")
  [ -z "$interpreter" ] || exec "$interpreter" "$0" "$@"
done
echo "$0: cannot execute binary file: Exec format error" >&2
exit 126'
stub qemu-i386 '[ -z "${STUB_QEMU_BROKEN:-}" ] || { echo "qemu-i386: Unable to reserve guest address space" >&2; exit 1; }
echo wine-8.0'
# Writes into binfmt_misc's folder are taken as the kernel takes them (STUB_BINFMT_STUCK: taken,
# and nothing changes); any other goes to the real tee.
stub tee 'case "$1" in "$CM_BINFMT_DIR"/*) ;; *) PATH=/usr/bin:/bin exec tee "$@" ;; esac
read -r line
[ -z "${STUB_BINFMT_STUCK:-}" ] || exit 0
case "${1##*/}:$line" in
  register:*) IFS=: read -r _ name _ _ _ _ interpreter flags <<<"$line"
    printf "enabled\ninterpreter %s\nflags: %s\n" "$interpreter" "$flags" >"$CM_BINFMT_DIR/$name" ;;
  status:1) echo enabled >"$1" ;;
  *:1) sed -i "1s/.*/enabled/" "$1" ;;
  *:-1) rm "$1" ;;
  *) echo "tee: $1: Invalid argument" >&2; exit 1 ;;
esac'

debian=$'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\nTypes: deb\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'
twin=${debian//Types: deb/Types: deb-src}
backports=$'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n'

# A machine set up already (as this script leaves one), with the case's lists on top: NAME TEXT
# pairs under apt's folder ("-" as TEXT: none of that name). Sets m to its folder.
machine() { # case, NAME TEXT...
  m=$work/$1
  shift
  mkdir -p "$m/tree/scripts" "$m/tree/third_party/lzma-9.22" "$m/tree/third_party/lzo2-2.10" \
    "$m/apt/sources.list.d" "$m/binfmt"
  cp "$repo"/scripts/{setup.sh,backports-source.sh,apt-lists.awk} "$m/tree/scripts/"
  printf '%s' "$debian" >"$m/apt/sources.list.d/debian.sources"
  printf '%s' "$twin" >"$m/apt/sources.list.d/deb-src.sources"
  printf '%s' "$backports" >"$m/apt/sources.list.d/bookworm-backports.sources"
  while [ $# -gt 0 ]; do
    if [ "$2" = - ]; then rm -f "$m/apt/$1"; else printf '%s' "$2" >"$m/apt/$1"; fi
    shift 2
  done
  : >"$m/binfmt/register"
  echo enabled >"$m/binfmt/status"
  printf 'enabled\ninterpreter %s\nflags: F\noffset 0\n' "$bin/qemu-i386" >"$m/binfmt/qemu-i386"
}
snapshot() { (cd "$m" && find apt binfmt -type f -exec md5sum {} + | sort -k 2); }
run() { # environment settings...
  before=$(snapshot)
  out=$(env "$@" PATH="$bin:$PATH" CM_APT_DIR="$m/apt" CM_BINFMT_DIR="$m/binfmt" CM_SETUP_PROGRAM32="$bin/wine32" \
    STUB_LOG="$m/log" bash "$m/tree/scripts/setup.sh" 2>&1 </dev/null)
  code=$?
}
ready() { # what
  [ "$code" = 0 ] && [ "$(tail -n 1 <<<"$out")" = "setup: ready" ] || fail "$1: not ready (exit $code): $out"
}
unchanged() { # what
  [ "$(snapshot)" = "$before" ] || fail "$1: the machine changed: $(diff <(echo "$before") <(snapshot))"
}
refused() { # what, REGEX of the message
  if [ "$code" = 0 ] || grep -q "setup: ready" <<<"$out" || ! grep -qE "^setup: .*$2" <<<"$out"; then
    fail "$1: not refused with a message matching '$2' (exit $code): ${out:-nothing}"
  fi
  unchanged "$1"
}
holds() { # what, NAME under apt's folder (or binfmt/NAME), expected text
  local file=$m/apt/$2
  [ "${2%%/*}" != binfmt ] || file=$m/$2
  [ -f "$file" ] && [ "$(cat "$file")" = "$(printf "%s" "$3")" ] || fail "$1: $2 holds $(cat "$file" 2>&1), not $3"
}

# --- The deb-src twins: taken from every list that names Debian 12's archive, only where missing.
machine set-up-already
run
ready "a machine set up already"
unchanged "a machine set up already"

company=$'Types: deb\nURIs: https://apt.company.example/debian\nSuites: bookworm bookworm-updates\nComponents: main contrib\nSigned-By: /etc/apt/keyrings/company.gpg\n'
machine company-sources sources.list.d/debian.sources - sources.list.d/deb-src.sources - \
  sources.list.d/bookworm-backports.sources - sources.list $'# deb http://deb.debian.org/debian bookworm main\n' \
  sources.list.d/company.sources "$company"
run
ready "the archive in a company's .sources"
holds "the archive in a company's .sources" sources.list.d/deb-src.sources "${company/Types: deb/Types: deb-src}"
holds "the archive in a company's .sources" sources.list.d/bookworm-backports.sources \
  $'Types: deb\nURIs: https://apt.company.example/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /etc/apt/keyrings/company.gpg'
[ ! -e "$m/apt/sources.list.d/deb-src.list" ] || fail "the archive in a company's .sources: an empty deb-src.list written"

machine company-list-after-an-empty-twin sources.list.d/debian.sources - sources.list.d/deb-src.sources - \
  sources.list.d/deb-src.list "" sources.list.d/company.list $'deb [signed-by=/etc/apt/keyrings/company.gpg] https://apt.company.example/debian bookworm main # the company\'s\n'
run
ready "an earlier run's empty deb-src.list"
holds "an earlier run's empty deb-src.list" sources.list.d/deb-src.list \
  'deb-src [signed-by=/etc/apt/keyrings/company.gpg] https://apt.company.example/debian bookworm main'

machine partly-twinned sources.list.d/deb-src.sources - sources.list \
  $'deb http://mirror.example/debian bookworm main\ndeb-src http://mirror.example/debian/ bookworm main\ndeb http://mirror.example/debian bookworm-updates main\n# deb-src http://mirror.example/debian bookworm-updates main\n' \
  sources.list.d/old.sources $'Types: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\nEnabled: no\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\n'
run
ready "twins missing in both formats"
holds "twins missing in both formats" sources.list.d/deb-src.list 'deb-src http://mirror.example/debian bookworm-updates main'
holds "twins missing in both formats" sources.list.d/deb-src.sources \
  $'Types: deb-src\nURIs: http://deb.debian.org/debian-security\nSuites: bookworm-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg'

machine own-twins sources.list.d/debian.sources "${debian//Types: deb/Types: deb deb-src}" sources.list.d/deb-src.sources -
run
ready "entries that are their own twins"
unchanged "entries that are their own twins"

machine no-archive sources.list.d/debian.sources - sources.list.d/deb-src.sources - \
  sources.list $'deb http://deb.debian.org/debian trixie main\n' \
  sources.list.d/node.sources $'Types: deb\nURIs: https://deb.nodesource.com/node_20.x\nSuites: nodistro\nComponents: main\n' \
  sources.list.d/off.sources $'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm\nComponents: main\nEnabled: false\n'
run
refused "no list names Debian 12" "no apt list here .* Debian 12"

machine twin-list-in-the-way sources.list.d/deb-src.sources \
  $'Types: deb-src\nURIs: http://other.example/debian\nSuites: bookworm\nComponents: main\n'
run
refused "someone's deb-src.sources in the way" "deb-src\.sources is there already.*debian\.sources:1 .*debian\.sources:7 "

machine unreadable-list sources.list.d/broken.list $'deb http://deb.debian.org/debian bookworm\n'
run
refused "a list that apt cannot read" "broken\.list:1: .*apt cannot read this list either"

# --- The backports entry: only an enabled deb entry is one.
machine backports-disabled sources.list.d/bookworm-backports.sources "Enabled: no"$'\n'"$backports"
run
refused "bookworm-backports.sources disabled" "bookworm-backports\.sources is there, but has no enabled deb entry"

machine backports-elsewhere-not-deb sources.list.d/bookworm-backports.sources - sources.list \
  $'# deb http://deb.debian.org/debian bookworm-backports main\ndeb-src http://deb.debian.org/debian bookworm-backports main\n' \
  sources.list.d/debian.sources "$debian"$'\nTypes: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nEnabled: off\n'
run
ready "backports only disabled, commented or deb-src"
holds "backports only disabled, commented or deb-src" sources.list.d/bookworm-backports.sources "${backports%$'\n'}"

# --- binfmt_misc: the registration switched on, and a 32-bit program that starts.
machine registration-disabled
sed -i 1s/enabled/disabled/ "$m/binfmt/qemu-i386"
run
ready "a disabled registration"
holds "a disabled registration" binfmt/qemu-i386 "$(printf 'enabled\ninterpreter %s\nflags: F\noffset 0' "$bin/qemu-i386")"

machine registration-stays-disabled
sed -i 1s/enabled/disabled/ "$m/binfmt/qemu-i386"
run STUB_BINFMT_STUCK=1
refused "a registration that stays disabled" "qemu-i386 stays disabled"

machine binfmt-switched-off
echo disabled >"$m/binfmt/status"
run
refused "binfmt_misc switched off" "binfmt_misc is switched off .*echo 1 > .*status"

machine not-registered
rm "$m/binfmt/qemu-i386"
run
ready "no registration yet"
holds "no registration yet" binfmt/qemu-i386 "$(printf 'enabled\ninterpreter %s\nflags: F' "$bin/qemu-i386")"

machine registration-of-another-qemu
printf 'enabled\ninterpreter /usr/local/bin/qemu-i386\nflags: F\n' >"$m/binfmt/qemu-i386"
run
ready "a registration of another qemu-i386"
holds "a registration of another qemu-i386" binfmt/qemu-i386 "$(printf 'enabled\ninterpreter %s\nflags: F' "$bin/qemu-i386")"

machine no-32bit-start
run STUB_QEMU_BROKEN=1
refused "a 32-bit program that does not start" "wine32 does not start .*exit code 1: qemu-i386: Unable to reserve"

script_test_end "setup_checks: every case passed"
