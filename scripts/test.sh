#!/usr/bin/env bash
# Builds the three builds (and the fuzz targets) and runs every test: the project's one test command.
set -euo pipefail
repo_dir=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo_dir"
bash scripts/setup.sh
jobs=$(nproc)
# The shipped 32-bit build compiles what ships (its test programs cannot run here).
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs" --target product
for preset in win64 native fuzz; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

source scripts/wine-session.sh
trap wine_session_stop EXIT
wine_session_start "$repo_dir/build/win64/tests/support/keepalive.exe"

# One ctest run over both test trees, so one summary closes the output.
mkdir -p build/all
cat > build/all/CTestTestfile.cmake <<EOT
subdirs("$repo_dir/build/native")
subdirs("$repo_dir/build/win32")
subdirs("$repo_dir/build/fuzz")
subdirs("$repo_dir/build/win64")
EOT
ctest --test-dir build/all --output-on-failure -j "$jobs" --timeout 900
