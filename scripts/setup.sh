#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for the three builds and the tests.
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
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

src_list=/etc/apt/sources.list.d/deb-src.sources
need_update=0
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

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ] || [ ! -d /var/lib/apt/lists ] || \
   ! ls /var/lib/apt/lists/*Sources* >/dev/null 2>&1; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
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
echo "setup: ready"
