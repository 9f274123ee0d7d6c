#!/usr/bin/env bash
# The shipped 32-bit install.exe's road end to end under 32-bit Wine, in the console build: a
# compressed and a plain package, each through the test setup program, whose exit code install
# passes on, and the unpack folder gone from the temporary folder afterwards.
#   road.sh MKINSTALLER WIN32_BUILD_DIR WORK_DIR
# The installers are made by the native build's installer maker (build the native preset first).
set -uo pipefail
mk=$1 build=$2 work=$3
source "$(dirname "$0")/../../../scripts/wine-session.sh"
if [ ! -x "$mk" ]; then
  echo "no installer maker at $mk: build the native preset first (or set CM_NATIVE_DIR)"
  exit 1
fi
source "$(dirname "$0")/../../support/script_test.sh"
script_test_begin "$work"
clear_line=$'\r'"$(printf '%78s' '')"$'\r'

# Whether install's run (its exit code, its console output's file) ended in Wine's failed process
# start (about 1 in 5,000 starts; Windows does not do it): the child ended before any of its code
# ran, and install reports "Failed to create process: ...: Internal error (1359)".
wine_start_failed() {
  local text
  text=$(cat "$2")
  text=${text%$'\r'}
  [ "$1" = 6 ] && [[ $text == *"Fatal Error: "* ]] &&
    [[ ${text##*Fatal Error: } == "Failed to create process: "*": Internal error (1359)" ]]
}

# name, mkinstaller options, arguments, setup program's exit code, expected console output,
# files the road wrote (present), files it must not have written (absent)
road() {
  local name=$1 options=$2 args=$3 code=$4 output=$5 present=$6 absent=$7
  local exe="$work/$name.exe" record="$work/$name.record"
  # shellcheck disable=SC2086
  "$mk" --base "$build/install/install.exe" --out "$exe" --setup "$build/tests/e2e/test_setup.exe" \
    --lzma-tool "$build/tools/lzma/lzma.exe" --console --no-info $options || { fail "$name: mkinstaller"; return; }
  local started exit try
  for try in 1 2; do
    started=$SECONDS
    # shellcheck disable=SC2086
    VL_TEST_RECORD="$(winepath_of "$work")\\$name.record" VL_TEST_EXIT_CODE=$code \
      "$(dirname "$0")/../../../scripts/wine32-run.sh" "$(winepath_of "$exe")" $args >"$work/$name.out" </dev/null
    exit=$?
    echo "$name: exit $exit after $((SECONDS - started)) s"
    [ "$try" = 1 ] && wine_start_failed "$exit" "$work/$name.out" || break
    echo "$name: Wine's process start failed with 1359 (ERROR_INTERNAL_ERROR): trying the road once more"
  done
  [ "$exit" = "$code" ] || fail "$name: exit code $exit, not $code"
  [ "$(cat "$work/$name.out")" = "$output" ] ||
    fail "$name: console output $(od -c "$work/$name.out" | head -5)"
  if [ ! -f "$record" ]; then
    fail "$name: the setup program did not run"
    return
  fi
  tr -d '\r' <"$record" >"$record.txt"
  sed -n 's/^cmdline=//p' "$record.txt" | grep -qF "/installer_filename=" || fail "$name: command line $(grep cmdline "$record.txt")"
  for f in $present; do grep -q "^file=$f " "$record.txt" || fail "$name: no $f beside the setup program"; done
  for f in $absent; do grep -q "^file=$f " "$record.txt" && fail "$name: $f beside the setup program"; done
  # The unpack folder, where the setup program ran: gone, and nothing of the road's left in temp.
  local self folder temp
  self=$(sed -n 's/^self=//p' "$record.txt")
  folder="${self%\\*}"
  temp="${folder%\\*}"
  case "$folder" in
    C:\\*) ;;
    *) fail "$name: the setup program ran at $self"; return ;;
  esac
  local host_temp="$CM_WINE32_PREFIX/drive_c/$(echo "${temp#C:\\}" | tr '\\' /)"
  [ -d "$host_temp" ] || fail "$name: no temporary folder at $host_temp"
  # The road's unpack folder and any other of its own: named after its process, the first try and
  # any with a suffix.
  # Others in the prefix (another road's, one an ended run left) are not this road's to judge.
  local own
  own=$(echo "${folder##*\\}" | grep -o '^Tovmar_Setup_[0-9]*')
  [ -n "$own" ] || fail "$name: the unpack folder ${folder##*\\} is not named after the process"
  local left
  left=$(ls "$host_temp" | grep -E "^${own}(_|\$)")
  [ -z "$left" ] || fail "$name: $left left in $host_temp"
}

road compressed "--compress" "/quiet" 0 "Please wait.......$clear_line" "Setup.lzma lzma.exe" ""
road plain "" "" 7 "Please wait.....$clear_line" "Setup.pak" "Setup.lzma lzma.exe"

script_test_end "road: both packages passed"
