# Sourced by the tests that are scripts: their work folder, made anew, and a count of failures.
#   script_test_begin WORK_DIR; ...; fail "what went wrong"; ...; [ "$failures" = 0 ]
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
