# Sourced by the tests that are scripts: their work folder, made anew, and a count of failures.
#   script_test_begin WORK_DIR; ...; fail "what went wrong"; ...; script_test_end "what passed"
script_test_begin() {
  work=$1
  rm -rf "$work"
  mkdir -p "$work"
  failures=0
}
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# Ends the test: with the message and exit code 0 when nothing failed, else exit code 1.
script_test_end() {
  [ "$failures" = 0 ] || exit 1
  echo "$1"
  exit 0
}
