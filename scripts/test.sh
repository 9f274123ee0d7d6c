#!/usr/bin/env bash
# Builds every build (and the fuzz targets) and runs every test: the project's one test command.
set -euo pipefail
repo_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo_dir"
started=$SECONDS
took() { echo "test.sh: $1 took $((SECONDS - started)) s"; started=$SECONDS; }
bash scripts/setup.sh
took "the set-up"
jobs=$(nproc)
for preset in win32 win64 native native32 fuzz; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  took "the $preset build"
done

source scripts/wine-session.sh
trap wine_session_stop EXIT
# The prefixes (both WoW64), made anew for the run: the 64-bit tests' and the 32-bit tests'.
wine_session_start "$repo_dir/build/win64/tests/support/keepalive.exe"
wine32_session_start
took "the Wine prefixes"

# One ctest run over every test tree, so one summary closes the output.
mkdir -p build/all
cat > build/all/CTestTestfile.cmake <<EOT
subdirs("$repo_dir/build/native")
subdirs("$repo_dir/build/native32")
subdirs("$repo_dir/build/win32")
subdirs("$repo_dir/build/fuzz")
subdirs("$repo_dir/build/win64")
EOT
set +e
ctest --test-dir build/all --output-on-failure -j "$jobs" --timeout 900 2>&1 | tee build/all/ctest.log
status=${PIPESTATUS[0]}
set -e
took "the tests"
# The failed tests' messages again at the end, where a log cut to its head and tail still shows them.
if [ "$status" -ne 0 ]; then
  echo "test.sh: the failed tests' messages:"
  awk -f scripts/failed-tests.awk build/all/ctest.log
fi
echo "test.sh: the whole command took $SECONDS s on $jobs cores"
exit "$status"
