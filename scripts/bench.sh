#!/usr/bin/env bash
# Re-makes every figure of docs/performance.md and the README's performance summary: builds what
# the benchmarks need (the bench preset natively, the win64 build for the Windows benchmarks
# under Wine), runs them, prints each row as the median over the rounds with its min-max, and
# writes each group's tables between its markers on the page and its row of the summary. Not a test.
#   scripts/bench.sh [--only GROUP[,GROUP...]] [--rounds N] [--print] [--beside-build JOBS]
#                    [--pin CORE] [--no-pin] [--no-build] [--help]
# Groups: messages monitor read base install startup package log queue (all by default).
set -euo pipefail
repo_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo_dir"

args=("$@")
build=1
for a in "$@"; do case "$a" in --no-build | -h | --help) build=0 ;; esac; done
jobs=${BENCH_JOBS:-4}

if [ "$build" = 1 ]; then
  bash scripts/setup.sh >/dev/null
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "$jobs" --target cm_benchmarks install_bench startup_bench >/dev/null
  cmake --preset win64 >/dev/null
  cmake --build --preset win64 -j "$jobs" --target product keepalive launcher test_setup \
    StartupBench LogBench NotifyQueueBench setup_package_bench >/dev/null
fi

# A Wine prefix of the benchmarks' own, kept between runs (making one takes a while).
export CM_WINEPREFIX="$repo_dir/build/bench-wineprefix"
export KEEP_WINEPREFIX=1
source scripts/wine-session.sh
trap wine_session_stop EXIT
wine_session_start "$repo_dir/build/win64/tests/support/keepalive.exe"

python3 scripts/bench.py "${args[@]}"
