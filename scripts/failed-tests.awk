# The failed tests of a ctest log written with --output-on-failure, once more: for each, what
# ctest said of it before its result line (why it did not run); its failed gtest cases, each as
# its "[ RUN ]" line, its failures with their messages, its last lines and its "[  FAILED  ]"
# line; and the last 40 lines of its output where it has no such case, or where it did not end as
# a gtest program ends (a crash, an abort, a time-out, a script's failure). Skipped and disabled
# tests did not fail.
#   awk -f failed-tests.awk ctest.log
BEGIN {
  failures_kept = 5  # of a case's failures, the first ones,
  message_kept = 12  # each with its message, its "PATH:LINE: Failure" line first;
  last_kept = 20     # and the lines just before the case's "[  FAILED  ]" line
  tail_kept = 40     # of a test's output otherwise
}
# Prints the case in lines[from..to], to being its "[  FAILED  ]" line: the kept lines, and in
# place of each run of the others how many they are.
function print_case(from, to,   i, j, failures, left, hidden) {
  split("", keep)
  keep[from] = keep[to] = 1
  failures = 0
  for (i = from + 1; i < to; i++) {
    if (lines[i] !~ /: Failure$/ || ++failures > failures_kept) continue
    # A message goes on to the next failure; where it ends before that, gtest does not say.
    for (j = i; j < to && j < i + message_kept && (j == i || lines[j] !~ /: Failure$/); j++)
      keep[j] = 1
  }
  for (i = to - last_kept; i < to; i++) if (i > from) keep[i] = 1
  # A note in place of one line saves nothing.
  for (i = from + 1; i < to; i++) if (!keep[i] && keep[i - 1] && keep[i + 1]) keep[i] = 1
  left = hidden = 0
  for (i = from; i <= to; i++) {
    if (!keep[i]) {
      left++
      if (lines[i] ~ /: Failure$/) hidden++
      continue
    }
    if (left) print "-- " left " lines left out" (hidden ? ", " hidden " failure" (hidden > 1 ? "s" : "") " among them" : "")
    print lines[i]
    left = hidden = 0
  }
}
function flush(   i, from, cases, ended, first) {
  if (name == "") return
  if (status !~ /^(Passed|Skipped)$/ && status !~ /\(Disabled\)$/) {
    print "test.sh: " name " (" status "):"
    first = pre_count > tail_kept ? pre_count - tail_kept + 1 : 1
    if (first > 1) print "-- " (first - 1) " lines left out"
    for (i = first; i <= pre_count; i++) print pre[i]
    cases = 0
    ended = 0
    from = 1
    for (i = 1; i <= count; i++) {
      if (lines[i] ~ /^\[==========\] .* ran\./) ended = 1
      if (lines[i] ~ /^\[ RUN      \]/) from = i
      if (lines[i] ~ /^\[  FAILED  \] .*\([0-9]+ ms\)$/) {
        print_case(from, i)
        from = i + 1
        cases++
      }
    }
    if (cases == 0 || !ended) {
      while (count > 0 && lines[count] == "") count--
      if (count > 0) {
        first = count > tail_kept ? count - tail_kept + 1 : 1
        print "-- the last " (count - first + 1) " of its " count " lines of output:"
        for (i = first; i <= count; i++) print lines[i]
      } else if (pre_count == 0) {
        print "(no output)"
      }
    }
  }
  name = ""
  count = 0
  pre_count = 0
}
# ctest's list of the places it looked for a missing program, as one line.
function end_places() {
  if (places > 1) pre[++pre_count] = "-- " (places - 1) " lines left out: the places it looked in"
  places = 0
}
/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
  flush()
  end_places()
  rest = $0
  sub(/^ *[0-9]+\/[0-9]+ +Test +#/, "", rest)
  number = rest
  sub(/:.*$/, "", number)
  sub(/^[0-9]+: /, "", rest)
  # ctest pads the name with a space and dots up to the status: the last such run, whatever the
  # name holds.
  if (match(rest, /^.* \.\.\.+/)) {
    name = substr(rest, 1, RLENGTH)
    status = substr(rest, RLENGTH + 1)
    sub(/ \.+$/, "", name)
  } else {
    name = rest
    status = "?"
  }
  sub(/ *[0-9.]+ sec$/, "", status)
  gsub(/\*+/, " ", status)
  gsub(/^ +|[ :]+$/, "", status)
  # What ctest says between a test's start and its result is about that test, and only then.
  if (number != started) pre_count = 0
  started = ""
  next
}
/^ +Start +[0-9]+: / {
  flush()
  started = $2
  sub(/:$/, "", started)
  pre_count = 0
  places = 0
  next
}
/^[0-9]+% tests passed/ { flush(); started = ""; next }
name != "" { lines[++count] = $0; next }
started != "" {
  if (places) {
    if ($0 !~ /^Unable to find executable: /) { places++; next }
    end_places()
  }
  pre[++pre_count] = $0
  if ($0 == "Looked in the following places:") places = 1
}
END { flush() }
