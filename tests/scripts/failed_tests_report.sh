#!/usr/bin/env bash
# The end of the test command's output: a ctest run of failing tests of every kind (a failed
# gtest case, a program that crashes, aborts or runs out of time after its last case started,
# a failing script, one with a long output), and what scripts/failed-tests.awk shows of them.
#   failed_tests_report.sh WORK_DIR
set -u
source "$(dirname "$0")/../support/script_test.sh"
script_test_begin "$1"
awk_file="$(dirname "$0")/../../scripts/failed-tests.awk"

cat >"$work/CTestTestfile.cmake" <<'EOT'
add_test(passes "bash" "-c" "echo 'a passing test says nothing'")
add_test(failed_case "bash" "-c" "echo '[ RUN      ] Suite.Fails'; echo 'why Suite.Fails failed'; echo '[  FAILED  ] Suite.Fails (3 ms)'; echo '[ RUN      ] Suite.Passes'; echo 'not shown: it passed'; echo '[       OK ] Suite.Passes (0 ms)'; echo '[==========] 2 tests from 1 test suite ran. (3 ms total)'; exit 1")
add_test(case_then_crash "bash" "-c" "echo '[ RUN      ] Crash.First'; echo 'why Crash.First failed'; echo '[  FAILED  ] Crash.First (1 ms)'; echo '[ RUN      ] Crash.Second'; echo 'the last words before the crash'; kill -SEGV $$")
add_test(crashes "bash" "-c" "echo '[ RUN      ] Crash.Only'; echo 'crashes with no failed case'; kill -SEGV $$")
add_test(aborts "bash" "-c" "echo 'a sanitizer report'; kill -ABRT $$")
add_test(times_out "bash" "-c" "echo 'waits for ever'; sleep 60")
set_tests_properties(times_out PROPERTIES TIMEOUT 3)
add_test(script "bash" "-c" "echo 'FAILED: road: exit code 3, not 7'; exit 1")
add_test(long_output "bash" "-c" "seq 1 100 | sed 's/^/line /'; exit 1")
EOT
ctest --test-dir "$work" --output-on-failure -j 4 --timeout 900 >"$work/ctest.log" 2>&1
awk -f "$awk_file" "$work/ctest.log" >"$work/report.txt"
report=$(cat "$work/report.txt")

# Each failed test, its heading and its lines in that order; a line that must not be shown.
shows() { # test, heading's status, lines...
  local test=$1 status=$2
  shift 2
  local block
  block=$(awk -v head="test.sh: $test ($status):" '$0 == head { on = 1; next } /^test.sh: / { on = 0 } on' "$work/report.txt")
  [ -n "$block" ] || { fail "$test: no block headed \"test.sh: $test ($status):\""; return; }
  local line
  for line in "$@"; do
    grep -qxF -- "$line" <<<"$block" || fail "$test: \"$line\" not shown"
  done
}
shows failed_case Failed "[ RUN      ] Suite.Fails" "why Suite.Fails failed" "[  FAILED  ] Suite.Fails (3 ms)"
shows case_then_crash "Exception: SegFault" "why Crash.First failed" "[  FAILED  ] Crash.First (1 ms)" \
  "the last words before the crash"
shows crashes "Exception: SegFault" "[ RUN      ] Crash.Only" "crashes with no failed case"
shows aborts "Subprocess aborted Exception" "a sanitizer report"
shows times_out Timeout "waits for ever"
shows script Failed "FAILED: road: exit code 3, not 7"
shows long_output Failed "line 61" "line 100"
for absent in "a passing test says nothing" "not shown: it passed" "line 60" "test.sh: passes"; do
  grep -qF -- "$absent" <<<"$report" && fail "shown, but should not be: $absent"
done

if [ "$failures" != 0 ]; then
  echo "the report:"
  cat "$work/report.txt"
fi
script_test_end "failed_tests_report: every failed test shown"
