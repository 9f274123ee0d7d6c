#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for the builds and the tests.
# Safe to run again: every step checks before it acts.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
third="$here/third_party"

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

debian_sources=/etc/apt/sources.list.d/debian.sources
src_list=/etc/apt/sources.list.d/deb-src.sources
if [ ! -f "$src_list" ] && [ ! -f /etc/apt/sources.list.d/deb-src.list ]; then
  # A deb-src twin of every deb entry of the machine's own archive list.
  if [ -f "$debian_sources" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$debian_sources" |
      as_root "the source list $src_list" "the decoder tool's and LZO's sources cannot be fetched" tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      as_root "the source list /etc/apt/sources.list.d/deb-src.list" "the decoder tool's and LZO's sources cannot be fetched" \
        tee /etc/apt/sources.list.d/deb-src.list >/dev/null
  fi
  need_update=1
fi

# qemu-user from bookworm-backports (10.x): Debian 12's own 7.2 searches its whole page table for
# free guest memory at every mmap, so that a 32-bit Wine process takes a minute and a half of CPU
# to start (a third of a second under 10.x), and it gives the threads of a process one table of
# segment descriptors, so that after an exception's dispatch a thread's %fs may name another
# thread's block (10.x keeps them per thread: the wine32 probe test shows it).
# The backports entry names the mirror of the machine's own Debian 12 source (its URIs and
# keyring), so that a machine whose apt takes another mirror (a company's, a proxy's) reaches
# backports the same way.
backports=/etc/apt/sources.list.d/bookworm-backports.sources
if ! grep -qsE '^[^#]*[[:space:]]bookworm-backports([[:space:]]|$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
       /etc/apt/sources.list.d/*.sources; then
  entry=$(bash "$here/scripts/backports-source.sh" "$debian_sources" /etc/apt/sources.list) ||
    refused "a bookworm-backports source" "qemu-user 10 cannot be installed, and 32-bit programs cannot run"
  as_root "the source list $backports" "qemu-user 10 cannot be installed, and 32-bit programs cannot run" \
    tee "$backports" >/dev/null <<<"$entry"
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
binfmt=/proc/sys/fs/binfmt_misc
no_start="32-bit programs cannot start by themselves (32-bit Wine, the native32 death tests)"
if [ ! -e "$binfmt/register" ]; then
  as_root "'mount -t binfmt_misc binfmt_misc $binfmt'" "$no_start" mount -t binfmt_misc binfmt_misc "$binfmt"
fi
qemu=$(command -v qemu-i386)
for entry in "$binfmt"/*; do
  [ -f "$entry" ] && grep -qs '^interpreter .*qemu-i386' "$entry" || continue
  if ! grep -qsx "interpreter $qemu" "$entry" || [ "$(stat -c %Y "$entry")" -lt "$(stat -c %Z "$qemu")" ]; then
    echo -1 | as_root "the removal of the old registration $entry" "$no_start" tee "$entry" >/dev/null
  fi
done
if ! grep -qs '^interpreter .*qemu-i386' "$binfmt"/*; then
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-i386:M::$magic:$mask:$qemu:F" |
    as_root "the registration of qemu-i386 in $binfmt" "$no_start" tee "$binfmt/register" >/dev/null
fi
echo "setup: ready"
