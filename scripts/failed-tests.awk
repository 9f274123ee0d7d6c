# The failed tests of a ctest log written with --output-on-failure, once more: for each, its
# failed gtest cases, each from its "[ RUN ]" line to its failure line (at most 60 lines, and
# that line); and the last 40 lines of its output where it has no such case, or where it did
# not end as a gtest program ends (a crash, an abort, a time-out, a script's failure).
#   awk -f failed-tests.awk ctest.log
function flush(   i, j, n, cases, ended, first) {
  if (name != "" && status !~ /^Passed/) {
    print "test.sh: " name " (" status "):"
    cases = 0
    ended = 0
    n = 0
    for (i = 1; i <= count; i++) {
      if (lines[i] ~ /^\[==========\] .* ran\./) ended = 1
      if (lines[i] ~ /^\[ RUN      \]/) n = 0
      if (n < 60) block[n++] = lines[i]
      if (lines[i] ~ /^\[  FAILED  \] .*\([0-9]+ ms\)$/) {
        for (j = 0; j < n; j++) print block[j]
        if (block[n - 1] != lines[i]) print lines[i]
        n = 0
        cases++
      }
    }
    if (cases == 0 || !ended) {
      while (count > 0 && lines[count] == "") count--
      if (count == 0) {
        print "(no output)"
      } else {
        first = count > 40 ? count - 39 : 1
        print "-- the last " (count - first + 1) " of its " count " lines of output:"
        for (i = first; i <= count; i++) print lines[i]
      }
    }
  }
  name = ""
  count = 0
}
/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / {
  flush()
  name = $4
  status = $0
  sub(/^[^:]*: [^ ]* \.*/, "", status)
  sub(/ *[0-9.]+ sec$/, "", status)
  gsub(/\*+/, " ", status)
  gsub(/^ +|[ :]+$/, "", status)
  next
}
/^ +Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); next }
{ if (name != "") lines[++count] = $0 }
END { flush() }
