# Sourced by the tests that are scripts: their work folder, made anew, and a count of failures.
#   script_test_begin WORK_DIR; ...; fail "what went wrong"; ...; script_test_end "what passed"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/own-folder.sh"
script_test_repo=$(realpath "$(dirname "${BASH_SOURCE[0]}")/../..")
script_test_kind="script test's work folder"

# Whether DIR lies inside a CMake build folder of this checkout, where ctest gives each test its
# work folder.
script_test_in_build() {
  local up
  up=$(dirname "$(realpath -m "$1")")
  while [ "$up" != / ]; do
    if [ -f "$up/CMakeCache.txt" ]; then
      cmake_build_folder_of "$up" "$script_test_repo"
      return
    fi
    up=$(dirname "$up")
  done
  return 1
}

# Makes the work folder DIR anew. What was there goes only when a script test made it (its mark),
# or when it lies in a build folder of this checkout (an earlier run's, from before the mark);
# anything else there is refused and left as it is.
script_test_work() {
  local dir=$1
  if own_folder_is "$dir" "$script_test_kind"; then
    own_folder_remove "$dir" "$script_test_kind" || { echo "cannot remove the earlier work folder $dir" >&2; return 1; }
  elif [ -d "$dir" ] && [ ! -L "$dir" ] && script_test_in_build "$dir"; then
    rm -rf "$dir"
  elif [ -e "$dir" ] || [ -L "$dir" ]; then
    own_folder_refusal "$dir" "$script_test_kind" "the test's WORK_DIR argument" >&2
    return 1
  fi
  own_folder_make "$dir" "$script_test_kind" || { echo "cannot make the work folder $dir" >&2; return 1; }
}

script_test_begin() {
  work=$1
  script_test_work "$work" || exit 1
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
