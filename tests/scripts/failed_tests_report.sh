#!/usr/bin/env bash
# The end of the test command's output: a ctest run of failing tests of every kind (a failed
# gtest case, a long one, one failing often, a program that crashes, aborts or runs out of time
# after its last case started, a failing script, one with a long output, ones that did not run,
# a name with spaces), and what scripts/failed-tests.awk shows of them.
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
add_test(long_case "bash" "-c" "echo '[ RUN      ] Long.Case'; seq 1 100 | sed 's/^/step /'; echo 'file.cpp:42: Failure'; echo 'Expected equality of these values:'; echo '  lines_read'; echo '    Which is: 99'; echo '  100'; echo '[  FAILED  ] Long.Case (5 ms)'; echo '[==========] 1 test from 1 test suite ran. (5 ms total)'; exit 1")
add_test(fails_often "bash" "-c" "echo '[ RUN      ] Often.Fails'; for k in $(seq 1 12); do seq 1 30 | sed \"s/^/chatter $k./\"; echo \"often.cpp:$k: Failure\"; echo \"why failure $k\"; done; seq 1 30 | sed 's/^/after /'; echo '[  FAILED  ] Often.Fails (9 ms)'; echo '[==========] 1 test from 1 test suite ran. (9 ms total)'; exit 1")
add_test([=[name with spaces]=] "bash" "-c" "echo 'said by the test with spaces'; exit 1")
add_test(fixture_setup "bash" "-c" "exit 1")
set_tests_properties(fixture_setup PROPERTIES FIXTURES_SETUP broken)
add_test(needs_fixture "bash" "-c" "true")
set_tests_properties(needs_fixture PROPERTIES FIXTURES_REQUIRED broken)
add_test(skipped "bash" "-c" "echo 'a skipped test says why'; exit 4")
set_tests_properties(skipped PROPERTIES SKIP_RETURN_CODE 4)
add_test(disabled "bash" "-c" "true")
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
EOT
cat >>"$work/CTestTestfile.cmake" <<EOT
add_test(no_program "$work/no-such-program")
add_test(no_file "bash" "-c" "true")
set_tests_properties(no_file PROPERTIES REQUIRED_FILES "$work/no-such-file")
EOT
ctest --test-dir "$work" --output-on-failure -j 4 --timeout 900 >"$work/ctest.log" 2>&1
awk -f "$awk_file" "$work/ctest.log" >"$work/report.txt"
report=$(cat "$work/report.txt")

# Each failed test, its heading and its lines; lines that must not be shown in its block.
block_of() { # test, heading's status
  block=$(awk -v head="test.sh: $1 ($2):" '$0 == head { on = 1; next } /^test.sh: / { on = 0 } on' "$work/report.txt")
  [ -n "$block" ] || { fail "$1: no block headed \"test.sh: $1 ($2):\""; return 1; }
}
# Whether each line is in the test's block: shows wants them there, hides wants them not.
look_for() { # yes or no, test, heading's status, lines...
  local want=$1 test=$2 status=$3 line
  shift 3
  block_of "$test" "$status" || return
  for line in "$@"; do
    if grep -qxF -- "$line" <<<"$block"; then
      [ "$want" = yes ] || fail "$test: \"$line\" shown, but should not be"
    else
      [ "$want" = no ] || fail "$test: \"$line\" not shown"
    fi
  done
}
shows() { look_for yes "$@"; }  # test, heading's status, lines...
hides() { look_for no "$@"; }
shows failed_case Failed "[ RUN      ] Suite.Fails" "why Suite.Fails failed" "[  FAILED  ] Suite.Fails (3 ms)"
shows case_then_crash "Exception: SegFault" "why Crash.First failed" "[  FAILED  ] Crash.First (1 ms)" \
  "the last words before the crash"
shows crashes "Exception: SegFault" "[ RUN      ] Crash.Only" "crashes with no failed case"
shows aborts "Subprocess aborted Exception" "a sanitizer report"
shows times_out Timeout "waits for ever"
shows script Failed "FAILED: road: exit code 3, not 7"
shows long_output Failed "line 61" "line 100"
# A long case: its failure, however far from its start, and how much was left out.
shows long_case Failed "[ RUN      ] Long.Case" "-- 85 lines left out" "file.cpp:42: Failure" \
  "Expected equality of these values:" "  lines_read" "    Which is: 99" "  100" "[  FAILED  ] Long.Case (5 ms)"
hides long_case Failed "step 50"
# Many failures far from the end: the first ones with their messages, the last lines, a bound.
shows fails_often Failed "[ RUN      ] Often.Fails" "often.cpp:1: Failure" "why failure 1" \
  "often.cpp:5: Failure" "why failure 5" "after 30" "[  FAILED  ] Often.Fails (9 ms)"
hides fails_often Failed "chatter 1.15" "why failure 9"
block_of fails_often Failed
grep -qE '^-- [0-9]+ lines left out, 7 failures among them$' <<<"$block" ||
  fail "fails_often: no note of the 7 failures left out"
[ "$(wc -l <<<"$block")" -le 100 ] || fail "fails_often: $(wc -l <<<"$block") lines shown, not at most 100"
# Not run: ctest's reason, which it prints before the result line.
shows no_program "Not Run" "Unable to find executable: $work/no-such-program"
shows no_file "Not Run" "Unable to find required file: $work/no-such-file"
shows needs_fixture "Not Run" "Failed test dependencies: fixture_setup"
for test in no_program no_file needs_fixture; do
  hides "$test" "Not Run" "(no output)"
done
shows "name with spaces" Failed "said by the test with spaces"
for absent in "a passing test says nothing" "not shown: it passed" "line 60" "test.sh: passes" \
  "test.sh: skipped" "test.sh: disabled"; do
  grep -qF -- "$absent" <<<"$report" && fail "shown, but should not be: $absent"
done

if [ "$failures" != 0 ]; then
  echo "the report:"
  cat "$work/report.txt"
fi
script_test_end "failed_tests_report: every failed test shown"
