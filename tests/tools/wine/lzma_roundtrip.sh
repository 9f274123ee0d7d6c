#!/usr/bin/env bash
# The LZMA decoder tool under Wine decodes, byte for byte, what the host's LZMA-Alone encoders
# make, and exits with 1 on a damaged stream.
#   lzma_roundtrip.sh TOOL WORK_DIR [RUNNER]  (RUNNER: scripts/wine-run.sh, or wine32-run.sh)
set -uo pipefail
tool=$(realpath "$1")
work=$2
repo=$(cd "$(dirname "$0")/../../.." && pwd)
runner=${3:-$repo/scripts/wine-run.sh}
source "$repo/tests/support/script_test.sh"
script_test_work "$work" || exit 1
cd "$work" || exit 1

passed=0
failed=0
check() { # name, command...
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
decode() { "$runner" "$tool" d "$1" "$2" >"$2.log" 2>&1; }

{ seq 1 30000; head -c 65536 /dev/urandom; seq 5 7 90000; } >plain
: >empty
lzma_alone e plain alone.lzma >/dev/null 2>&1
xz --format=lzma -c plain >xz.lzma
lzma_alone e empty empty.lzma >/dev/null 2>&1
head -c $(($(stat -c %s alone.lzma) / 2)) alone.lzma >truncated.lzma
cp alone.lzma zeroed.lzma
printf '\0\0\0\0\0\0\0\0' | dd of=zeroed.lzma bs=1 seek=1000 conv=notrunc 2>/dev/null
# A properties byte past the largest valid value (225).
{ printf '\xff'; tail -c +2 alone.lzma; } >badprops.lzma

roundtrip() { decode "$1.lzma" "$1.out" && cmp -s "$2" "$1.out"; }
rejected() {
  decode "$1.lzma" "$1.out"
  [ $? = 1 ]
}
check "lzma_alone stream" roundtrip alone plain
check "xz --format=lzma stream" roundtrip xz plain
check "empty stream" roundtrip empty empty
check "truncated stream exits 1" rejected truncated
check "damaged stream exits 1" rejected zeroed
check "bad properties exit 1" rejected badprops

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
