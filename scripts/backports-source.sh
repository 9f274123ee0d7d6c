#!/usr/bin/env bash
# Prints the apt source of Debian 12's backports suite on the mirror of the machine's own Debian
# 12 source: the URIs (and the keyring) of the deb822 entry of DEBIAN_SOURCES whose suites name
# bookworm, else of the first "deb" line of SOURCES_LIST for bookworm. Fails, saying so, when
# neither names one.
#   backports-source.sh DEBIAN_SOURCES SOURCES_LIST
set -euo pipefail
debian_sources=$1 sources_list=$2
stanza() { # URIs, Signed-By
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\n' "$1"
  [ -z "$2" ] || printf 'Signed-By: %s\n' "$2"
}
if [ -f "$debian_sources" ]; then
  # Paragraphs; a field's value is the rest of its line (a folded Signed-By key is not a path).
  found=$(awk 'BEGIN { RS = ""; FS = "\n" }
    { types = uris = suites = signed = ""
      for (i = 1; i <= NF; i++) {
        line = $i
        if (line ~ /^#/) continue
        key = tolower(line); sub(/:.*/, "", key)
        value = line; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
        if (key == "types") types = value
        else if (key == "uris") uris = value
        else if (key == "suites") suites = value
        else if (key == "signed-by") signed = value
        else if (key == "enabled" && tolower(value) == "no") types = ""
      }
      if ((" " types " ") ~ /[ \t]deb[ \t]/ && (" " suites " ") ~ /[ \t]bookworm[ \t]/ && uris != "") {
        print uris; print (signed ~ /^\//) ? signed : ""; exit
      } }' "$debian_sources")
fi
if [ -z "${found:-}" ] && [ -f "$sources_list" ]; then
  # deb [options] URI bookworm components...
  found=$(awk '$1 == "deb" {
      i = 2; signed = ""
      if ($i ~ /^\[/) {
        opts = ""
        for (; i <= NF; i++) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } }
        if (match(opts, /signed-by=[^] ]+/)) signed = substr(opts, RSTART + 10, RLENGTH - 10)
      }
      if ($(i + 1) == "bookworm") { print $i; print signed; exit }
    }' "$sources_list")
fi
if [ -n "${found:-}" ]; then
  stanza "$(sed -n 1p <<<"$found")" "$(sed -n 2p <<<"$found")"
  exit 0
fi
echo "setup: no Debian 12 (bookworm) source in $debian_sources or $sources_list names a mirror for bookworm-backports;" \
  "add a bookworm-backports source to apt yourself" >&2
exit 1
