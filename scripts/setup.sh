#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for the builds and the tests.
# Safe to run again: every step checks before it acts.
# CM_APT_DIR (default /etc/apt) and CM_BINFMT_DIR (default /proc/sys/fs/binfmt_misc) name the
# folders it reads and writes there; CM_SETUP_PROGRAM32 (default 32-bit Wine's loader) the 32-bit
# program that it starts to see that 32-bit programs start.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
third="$here/third_party"
apt=${CM_APT_DIR:-/etc/apt}
parts=$apt/sources.list.d

packages=(
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
  wine64 wine xvfb xauth x11-apps imagemagick lzma-alone xz-utils
  cmake ninja-build googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
  liblzo2-dev libprotobuf-dev protobuf-compiler dpkg-dev python3
  # The 32-bit builds' tests: Linux programs under user-mode emulation (qemu-user, below),
  # Windows ones under 32-bit Wine.
  g++-multilib wine32:i386
)

refused() { # what the machine refused, and what cannot run without it
  echo "setup: this machine refused $1; $2" >&2
  exit 1
}

# A step that needs root (the packages, apt's sources, the registration with binfmt_misc): run
# as root, else through sudo; without either it refuses, saying what it is and what it is for.
# Only the steps that the machine still needs are run, so a machine set up already needs none.
as_root() { # what it is, what cannot run without it, command...
  local what=$1 consequence=$2
  shift 2
  if [ "$(id -u)" = 0 ]; then
    "$@" || refused "$what" "$consequence"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@" || refused "$what" "$consequence"
  else
    echo "setup: $what needs root, and this is neither root nor has sudo: run scripts/setup.sh as root; $consequence" >&2
    exit 1
  fi
}

# 32-bit Windows programs need Debian's i386 packages (wine32:i386).
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  as_root "'dpkg --add-architecture i386'" "32-bit Wine cannot be installed" dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# apt's lists: the machine's own archive list first (the mirror that backports takes is the first
# that names bookworm), then every other list that apt reads (a .list or .sources of a name it
# accepts). Each step reads them through one parser, as apt reads them.
lists=()
for list in "$parts/debian.sources" "$apt/sources.list"; do
  if [ -f "$list" ]; then lists+=("$list"); fi
done
for list in "$parts"/*.list "$parts"/*.sources; do
  if [ -f "$list" ] && [ "$list" != "$parts/debian.sources" ] && [[ ${list##*/} =~ ^[A-Za-z0-9_.-]+$ ]]; then
    lists+=("$list")
  fi
done
apt_lists() { # query (see apt-lists.awk)
  awk -v query="$1" -f "$here/scripts/apt-lists.awk" "${lists[@]}" </dev/null
}

# apt-get source needs a deb-src twin (the same URIs and suite) of each deb entry of Debian 12's
# archive. The missing ones go into lists of this script's own, one for each format: deb-src.list
# takes the one-line ones, deb-src.sources the deb822 ones (their keyring whole). Such a list that
# is there and empty is an earlier run's, cut short, and is written again; one with entries is
# someone's, and is left as it is.
no_fetch="the decoder tool's and LZO's sources cannot be fetched"
archive=$(apt_lists archive) || exit 1
if [ -z "$archive" ]; then
  echo "setup: no apt list here ($apt/sources.list, $parts/*.list, $parts/*.sources) has an enabled deb entry" \
    "of Debian 12 (bookworm), to take the deb-src entries from: add this machine's Debian 12 source to apt," \
    "then run again; $no_fetch" >&2
  exit 1
fi
untwinned=$(apt_lists untwinned) || exit 1
if [ -n "$untwinned" ]; then
  declare -A twins=()
  for format in list sources; do
    twins[$format]=$(apt_lists "twins-$format") || exit 1
    target=$parts/deb-src.$format
    if [ -n "${twins[$format]}" ] && [ -s "$target" ]; then
      if [ "$format" = sources ]; then
        these=$(grep -E '\.sources:[0-9]+$' <<<"$untwinned" || true)
      else
        these=$(grep -vE '\.sources:[0-9]+$' <<<"$untwinned" || true)
      fi
      echo "setup: $target is there already, with entries of its own, so the deb-src twins of the entries at" \
        "$(tr '\n' ' ' <<<"$these")are not written there: add deb-src entries with their URIs, suites and" \
        "keyring yourself, then run again; $no_fetch" >&2
      exit 1
    fi
  done
  for format in list sources; do
    [ -n "${twins[$format]}" ] || continue
    printf '%s\n' "${twins[$format]}" |
      as_root "the source list $parts/deb-src.$format" "$no_fetch" tee "$parts/deb-src.$format" >/dev/null
  done
  need_update=1
fi

# qemu-user from bookworm-backports (10.x): Debian 12's own 7.2 searches its whole page table for
# free guest memory at every mmap, so that a 32-bit Wine process takes a minute and a half of CPU
# to start (a third of a second under 10.x), and it gives the threads of a process one table of
# segment descriptors, so that after an exception's dispatch a thread's %fs may name another
# thread's block (10.x keeps them per thread: the wine32 probe test shows it).
# The backports entry names the mirror of the machine's own Debian 12 source (its URIs,
# architectures and keyring), so that a machine whose apt takes another mirror (a company's, a
# proxy's) reaches backports the same way. Only an enabled deb entry counts: a disabled one or a
# deb-src one installs nothing.
backports=$parts/bookworm-backports.sources
no_qemu="qemu-user 10 cannot be installed, and 32-bit programs cannot run"
present=$(apt_lists backports) || exit 1
if [ -z "$present" ]; then
  if [ -s "$backports" ]; then
    echo "setup: $backports is there, but has no enabled deb entry of bookworm-backports (disabled, or" \
      "deb-src only): enable it or move it away, then run again; $no_qemu" >&2
    exit 1
  fi
  entry=$(bash "$here/scripts/backports-source.sh" "${lists[@]}") || refused "a bookworm-backports source" "$no_qemu"
  as_root "the source list $backports" "$no_qemu" tee "$backports" >/dev/null <<<"$entry"
  need_update=1
fi
qemu_version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
case "$qemu_version" in
  *bpo12*) ;;
  *) need_qemu=1 ;;
esac

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ] || [ -n "${need_qemu:-}" ] || [ ! -d /var/lib/apt/lists ] || \
   ! ls /var/lib/apt/lists/*Sources* >/dev/null 2>&1; then
  as_root "'apt-get update'" "the packages cannot be installed" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root "the installation of ${missing[*]}" "the builds and the tests cannot run" \
    env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ -n "${need_qemu:-}" ]; then
  echo "setup: installing qemu-user from bookworm-backports"
  as_root "qemu-user from bookworm-backports" "32-bit programs cannot run" \
    env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -t bookworm-backports qemu-user >/dev/null
fi

# Sources of the LZMA SDK and of LZO, unpacked under third_party/ (never committed).
mkdir -p "$third"
fetch_source() { # package, folder glob
  local pkg=$1
  if ! ls -d "$third/$pkg"-*/ >/dev/null 2>&1; then
    (cd "$third" && apt-get source -qq "$pkg" >/dev/null 2>&1) || \
      (cd "$third" && apt-get source "$pkg")
  fi
}
fetch_source lzma
fetch_source lzo2

# The kernel runs no 32-bit code: qemu-i386 runs 32-bit Linux programs, registered for them so
# that they start by themselves (their children, gtest's death tests and 32-bit Wine included).
# F: the interpreter is opened now, so it serves every mount namespace; it also means that an
# entry made before qemu-user was upgraded keeps running the old binary: such an entry, older
# than the binary installed now, is removed and made again.
binfmt=${CM_BINFMT_DIR:-/proc/sys/fs/binfmt_misc}
no_start="32-bit programs cannot start by themselves (32-bit Wine, the native32 death tests)"
if [ ! -e "$binfmt/register" ]; then
  as_root "'mount -t binfmt_misc binfmt_misc $binfmt'" "$no_start" mount -t binfmt_misc binfmt_misc "$binfmt"
fi
# binfmt_misc's own switch governs every registration of the machine, not only this one: turning
# it on is for the machine's owner to decide.
status=$(cat "$binfmt/status" 2>/dev/null || true)
if [ "$status" != enabled ]; then
  echo "setup: binfmt_misc is switched off on this machine ($binfmt/status reads '$status'), so no registration" \
    "with it starts a program: switch it on as root ('echo 1 > $binfmt/status'), then run again; $no_start" >&2
  exit 1
fi
if ! qemu=$(command -v qemu-i386); then
  echo "setup: there is no qemu-i386 on the PATH, though qemu-user is installed; $no_start" >&2
  exit 1
fi
qemu_entries() { # the registrations that run qemu-i386
  local entry
  for entry in "$binfmt"/*; do
    if [ -f "$entry" ] && grep -qs '^interpreter .*qemu-i386' "$entry"; then echo "$entry"; fi
  done
}
mapfile -t entries < <(qemu_entries)
for entry in "${entries[@]}"; do
  if ! grep -qsx "interpreter $qemu" "$entry" || [ "$(stat -c %Y "$entry")" -lt "$(stat -c %Z "$qemu")" ]; then
    echo -1 | as_root "the removal of the old registration $entry" "$no_start" tee "$entry" >/dev/null
  fi
done
if [ -z "$(qemu_entries)" ]; then
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-i386:M::$magic:$mask:$qemu:F" |
    as_root "the registration of qemu-i386 in $binfmt" "$no_start" tee "$binfmt/register" >/dev/null
  if [ -z "$(qemu_entries)" ]; then
    echo "setup: the registration of qemu-i386 in $binfmt/register made no entry there; $no_start" >&2
    exit 1
  fi
fi
# A registration that reads disabled starts nothing; this one is the script's own to switch on.
mapfile -t entries < <(qemu_entries)
for entry in "${entries[@]}"; do
  if [ "$(head -n 1 "$entry")" != enabled ]; then
    echo 1 | as_root "the enabling of the registration $entry" "$no_start" tee "$entry" >/dev/null
    if [ "$(head -n 1 "$entry")" != enabled ]; then
      echo "setup: the registration $entry stays disabled after 'echo 1 > $entry' (it reads" \
        "'$(head -n 1 "$entry")'); $no_start" >&2
      exit 1
    fi
  fi
done
# What counts is that a 32-bit program starts: 32-bit Wine's loader, asked for its version only.
program32=${CM_SETUP_PROGRAM32:-/usr/lib/wine/wine}
if [ ! -f "$program32" ]; then
  echo "setup: there is no $program32 (of wine32:i386) to try a 32-bit program with; $no_start" >&2
  exit 1
fi
started=$(timeout 60 "$program32" --version 2>&1 </dev/null) && code=0 || code=$?
if [ "$code" != 0 ]; then
  echo "setup: the 32-bit program $program32 does not start though qemu-i386 is registered in $binfmt" \
    "(exit code $code: ${started:-no output}); $no_start" >&2
  exit 1
fi
echo "setup: ready"
