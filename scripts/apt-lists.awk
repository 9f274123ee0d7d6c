# Reads apt's source lists as apt reads them (deb822 when the name ends in .sources, else one-line)
# and answers one query about their entries. The set-up's checks and the lists it writes all take
# their entries from here, so that they agree on what apt sees.
#   awk -v query=QUERY -f apt-lists.awk LIST... </dev/null
# QUERY:
#   backports      FILE:LINE of each enabled deb entry of bookworm-backports
#   archive        FILE:LINE of each enabled deb entry of Debian 12's own archive (bookworm,
#                  bookworm-updates, bookworm-security...; backports is an addition to it)
#   untwinned      FILE:LINE of each such entry that has a URI and archive suite which no enabled
#                  deb-src entry names: apt-get source cannot fetch from there
#   twins-list     the deb-src twins of the untwinned one-line entries, one-line, options kept
#   twins-sources  those of the untwinned deb822 entries: each paragraph whole, its Types deb-src
#   mirror         a deb822 entry of bookworm-backports on the mirror of the first enabled deb
#                  entry of bookworm: its URIs, architectures and Signed-By (a keyring, fingerprints
#                  or a key block, kept folded)
# A list that apt cannot read either ends it with exit status 2 and a message naming the line.

function fail(file, line, what) {
  if (!bad)
    printf "setup: %s:%d: %s; apt cannot read this list either\n", file, line, what > "/dev/stderr"
  bad = 1
}

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

# A whitespace-separated list, its separators made single spaces.
function words(s, w, n, i, out) {
  n = split(s, w)
  out = ""
  for (i = 1; i <= n; i++) out = out (i > 1 ? " " : "") w[i]
  return out
}

function has(list, word) { return index(" " list " ", " " word " ") > 0 }

# apt's own reading of a boolean: these are false, anything else leaves an entry enabled.
function is_false(v) {
  v = tolower(trim(v))
  return v == "no" || v == "false" || v == "without" || v == "off" || v == "disable" || v == "0"
}

function archive_suite(s) { return s == "bookworm" || (s ~ /^bookworm-/ && s !~ /^bookworm-backports/) }

function norm_uri(u) {
  sub(/\/+$/, "", u)
  return u
}

function new_entry(file, line, format) {
  n++
  e_file[n] = file; e_line[n] = line; e_format[n] = format; e_enabled[n] = 1
  e_types[n] = e_uris[n] = e_suites[n] = e_components[n] = e_opts[n] = e_twin[n] = ""
  e_arch[n] = e_arch_add[n] = e_arch_remove[n] = e_signed[n] = ""
}

# --- deb822: paragraphs of fields; a field's continuation lines begin with a space or a tab. ---
function field(name) { return (name in p_val) ? words(p_val[name] " " p_cont[name]) : "" }

function end_paragraph(k, twin, typed) {
  if (p_fields > 0) {
    new_entry(p_file, p_line, "sources")
    e_enabled[n] = !("enabled" in p_val) || !is_false(field("enabled"))
    e_types[n] = field("types"); e_uris[n] = field("uris"); e_suites[n] = field("suites")
    e_components[n] = field("components")
    e_arch[n] = field("architectures"); e_arch_add[n] = field("architectures-add")
    e_arch_remove[n] = field("architectures-remove")
    if ("signed-by" in p_val)
      e_signed[n] = (p_val["signed-by"] != "" ? " " p_val["signed-by"] : "") \
                    (p_cont["signed-by"] != "" ? "\n" p_cont["signed-by"] : "")
    if (e_enabled[n] && (e_types[n] == "" || e_uris[n] == "" || e_suites[n] == ""))
      fail(p_file, p_line, "an entry without Types, URIs or Suites")
    twin = ""; typed = 0
    for (k = 1; k <= p_lines; k++) {
      if (p_types[k]) {
        if (typed++) continue
        twin = twin "Types: deb-src\n"
      } else
        twin = twin p_raw[k] "\n"
    }
    e_twin[n] = twin
  }
  p_fields = p_lines = 0; p_field = ""
  delete p_val; delete p_cont; delete p_raw; delete p_types
}

function deb822_line(name, value) {
  if ($0 == "" || ($0 ~ /^[ \t]+$/ && p_field == "")) {
    end_paragraph()
    return
  }
  p_raw[++p_lines] = $0
  p_types[p_lines] = 0
  if ($0 ~ /^#/) return  # a comment, also between a field's lines
  if ($0 ~ /^[ \t]/) {
    if (p_field == "") { fail(FILENAME, FNR, "a continuation line before any field"); return }
    p_cont[p_field] = p_cont[p_field] (p_cont[p_field] == "" ? "" : "\n") $0
    p_types[p_lines] = p_field == "types"
    return
  }
  name = $0
  if (!sub(/:.*/, "", name) || trim(name) ~ /[ \t]/ || trim(name) == "") {
    fail(FILENAME, FNR, "neither a field (Name: value) nor a continuation line")
    return
  }
  name = tolower(trim(name))
  value = $0
  sub(/^[^:]*:/, "", value)
  if (p_fields++ == 0) { p_file = FILENAME; p_line = FNR }
  p_val[name] = trim(value); p_cont[name] = ""
  p_field = name
  p_types[p_lines] = name == "types"
}

# --- One-line: TYPE [OPTIONS] URI SUITE [COMPONENT...]; "#" starts a comment outside the brackets. ---
function one_line(line, i, c, open, type, rest, shut, opts, w, nw, o, no, key, op, val) {
  line = $0
  open = 0
  for (i = 1; i <= length(line); i++) {
    c = substr(line, i, 1)
    if (c == "[") open = 1
    else if (c == "]") open = 0
    else if (c == "#" && !open) { line = substr(line, 1, i - 1); break }
  }
  line = trim(line)
  if (line == "") return
  type = line
  sub(/[ \t].*/, "", type)
  rest = trim(substr(line, length(type) + 1))
  if (type != "deb" && type != "deb-src") { fail(FILENAME, FNR, "the type " type " is neither deb nor deb-src"); return }
  opts = ""
  if (substr(rest, 1, 1) == "[") {
    shut = index(rest, "]")
    if (!shut) { fail(FILENAME, FNR, "options opened with [ and never closed"); return }
    opts = trim(substr(rest, 2, shut - 2))
    rest = substr(rest, shut + 1)
  }
  nw = split(rest, w)
  if (nw < 2) { fail(FILENAME, FNR, "no URI and suite"); return }
  if ((w[2] ~ /\/$/) ? nw > 2 : nw < 3) {
    fail(FILENAME, FNR, "a suite that is a path (ending in /) takes no components, any other at least one")
    return
  }
  new_entry(FILENAME, FNR, "list")
  e_types[n] = type; e_uris[n] = w[1]; e_suites[n] = w[2]; e_opts[n] = opts
  for (i = 3; i <= nw; i++) e_components[n] = e_components[n] (i > 3 ? " " : "") w[i]
  no = split(opts, o)
  for (i = 1; i <= no; i++) {
    if (!index(o[i], "=")) { fail(FILENAME, FNR, "the option " o[i] " has no value (name=value)"); return }
    key = substr(o[i], 1, index(o[i], "=") - 1)
    val = substr(o[i], index(o[i], "=") + 1)
    op = ""
    if (key ~ /[-+]$/) { op = substr(key, length(key)); key = substr(key, 1, length(key) - 1) }
    if (key == "arch") {
      gsub(/,/, " ", val)
      if (op == "+") e_arch_add[n] = val
      else if (op == "-") e_arch_remove[n] = val
      else e_arch[n] = val
    } else if (key == "signed-by")
      e_signed[n] = " " val
  }
}

FNR == 1 { end_paragraph(); deb822 = FILENAME ~ /\.sources$/ }
{ sub(/\r$/, "") }
deb822 { deb822_line(); if (bad) exit; next }
{ one_line(); if (bad) exit }

# Whether entry i is enabled, of the type (deb or deb-src), and names the suite (or, for
# "archive", one of Debian 12's own archive).
function names(i, type, suite, s, ns, k) {
  if (!e_enabled[i] || !has(e_types[i], type)) return 0
  ns = split(e_suites[i], s)
  for (k = 1; k <= ns; k++)
    if (suite == "archive" ? archive_suite(s[k]) : s[k] == suite) return 1
  return 0
}

function untwinned(i, u, nu, s, ns, a, b) {
  if (!names(i, "deb", "archive")) return 0
  nu = split(e_uris[i], u); ns = split(e_suites[i], s)
  for (a = 1; a <= nu; a++)
    for (b = 1; b <= ns; b++)
      if (archive_suite(s[b]) && !((norm_uri(u[a]) " " s[b]) in twinned)) return 1
  return 0
}

END {
  if (bad) exit 2
  end_paragraph()
  if (bad) exit 2
  for (i = 1; i <= n; i++)
    if (e_enabled[i] && has(e_types[i], "deb-src")) {
      nu = split(e_uris[i], u); ns = split(e_suites[i], s)
      for (a = 1; a <= nu; a++)
        for (b = 1; b <= ns; b++) twinned[norm_uri(u[a]) " " s[b]] = 1
    }
  if (query == "backports" || query == "archive") {
    for (i = 1; i <= n; i++)
      if (names(i, "deb", query == "backports" ? "bookworm-backports" : "archive")) print e_file[i] ":" e_line[i]
  } else if (query == "untwinned") {
    for (i = 1; i <= n; i++)
      if (untwinned(i)) print e_file[i] ":" e_line[i]
  } else if (query == "twins-list") {
    for (i = 1; i <= n; i++)
      if (e_format[i] == "list" && untwinned(i))
        print "deb-src" (e_opts[i] != "" ? " [" e_opts[i] "]" : "") " " e_uris[i] " " e_suites[i] \
              (e_components[i] != "" ? " " e_components[i] : "")
  } else if (query == "twins-sources") {
    sep = ""
    for (i = 1; i <= n; i++)
      if (e_format[i] == "sources" && untwinned(i)) { printf "%s%s", sep, e_twin[i]; sep = "\n" }
  } else if (query == "mirror") {
    for (i = 1; i <= n; i++)
      if (names(i, "deb", "bookworm")) {
        printf "Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n", e_uris[i]
        if (e_arch[i] != "") print "Architectures: " e_arch[i]
        if (e_arch_add[i] != "") print "Architectures-Add: " e_arch_add[i]
        if (e_arch_remove[i] != "") print "Architectures-Remove: " e_arch_remove[i]
        if (e_signed[i] != "") print "Signed-By:" e_signed[i]
        break
      }
  } else {
    print "apt-lists.awk: no query " query > "/dev/stderr"
    exit 2
  }
}
