#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for the builds and the tests.
# Safe to run again: every step checks before it acts.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
third="$here/third_party"
sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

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

# 32-bit Windows programs need Debian's i386 packages (wine32:i386).
need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386 || refused "'dpkg --add-architecture i386'" "32-bit Wine cannot be installed"
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

src_list=/etc/apt/sources.list.d/deb-src.sources
if [ ! -f "$src_list" ]; then
  # A deb-src twin of every deb entry of the machine's own archive list.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$src_list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee /etc/apt/sources.list.d/deb-src.list >/dev/null
    src_list=/etc/apt/sources.list.d/deb-src.list
  fi
  need_update=1
fi

# qemu-user from bookworm-backports (10.x): Debian 12's own 7.2 searches its whole page table for
# free guest memory at every mmap, so that a 32-bit Wine process takes a minute and a half of CPU
# to start (a third of a second under 10.x), and it gives the threads of a process one table of
# segment descriptors, so that after an exception's dispatch a thread's %fs may name another
# thread's block (10.x keeps them per thread: the wine32 probe test shows it).
backports=/etc/apt/sources.list.d/bookworm-backports.sources
if [ ! -f "$backports" ]; then
  printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $sudo tee "$backports" >/dev/null
  need_update=1
fi
qemu_version=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
case "$qemu_version" in
  *bpo12*) ;;
  *) need_qemu=1 ;;
esac

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ] || [ -n "${need_qemu:-}" ] || [ ! -d /var/lib/apt/lists ] || \
   ! ls /var/lib/apt/lists/*Sources* >/dev/null 2>&1; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ -n "${need_qemu:-}" ]; then
  echo "setup: installing qemu-user from bookworm-backports"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends -t bookworm-backports qemu-user >/dev/null ||
    refused "qemu-user from bookworm-backports" "32-bit programs cannot run"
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
if [ ! -e "$binfmt/register" ]; then
  $sudo mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
    refused "'mount -t binfmt_misc binfmt_misc $binfmt'" "32-bit programs cannot start by themselves (32-bit Wine, the native32 death tests)"
fi
qemu=$(command -v qemu-i386)
for entry in "$binfmt"/*; do
  [ -f "$entry" ] && grep -qs '^interpreter .*qemu-i386' "$entry" || continue
  if ! grep -qsx "interpreter $qemu" "$entry" || [ "$(stat -c %Y "$entry")" -lt "$(stat -c %Z "$qemu")" ]; then
    echo -1 | $sudo tee "$entry" >/dev/null
  fi
done
if ! grep -qs '^interpreter .*qemu-i386' "$binfmt"/*; then
  magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
  mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
  echo ":qemu-i386:M::$magic:$mask:$qemu:F" | $sudo tee "$binfmt/register" >/dev/null 2>&1 ||
    refused "the registration of qemu-i386 in $binfmt" "32-bit programs cannot start by themselves (32-bit Wine, the native32 death tests)"
fi
echo "setup: ready"
