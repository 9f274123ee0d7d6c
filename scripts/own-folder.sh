# Sourced by the scripts: folders that they make and may later remove or make anew. Each such
# folder holds a mark of the project's own (the file .velloran-made, one line naming the maker
# and what the folder is for). The mark is written into a temporary folder beside the place,
# which is then renamed into place, so that a folder there either carries its whole mark or was
# not made here; a folder without it is someone else's and is never removed or written into.
#   own_folder_make DIR KIND    makes DIR, marked as KIND; fails when anything is at DIR
#   own_folder_is DIR KIND      whether DIR is a folder made here as KIND
#   own_folder_remove DIR KIND  removes DIR when it is one (first renamed away, so that a removal
#                               cut short leaves no half folder at DIR); fails when it is not
#   own_folder_refusal DIR KIND VARIABLE   the message for a DIR in the way
#   cmake_build_folder_of DIR SOURCE       whether DIR is a CMake build folder of SOURCE

# (Functions only: sourcing it into a shell leaves no variables there.)
own_folder_text() { echo "made by Velloran's build scripts: $1"; }

own_folder_is() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ -f "$1/.velloran-made" ] &&
    [ "$(head -c 200 "$1/.velloran-made")" = "$(own_folder_text "$2")" ]
}

# Leftovers of a removal or a making cut short beside DIR (names of this file's own, and marked).
own_folder_sweep() {
  local dir=$1 kind=$2 left
  for left in "$(dirname "$dir")/.$(basename "$dir").velloran-"{removing,making}.*; do
    if own_folder_is "$left" "$kind" || { [ -d "$left" ] && [ ! -L "$left" ] && [ -z "$(ls -A "$left")" ]; }; then
      rm -rf "$left"
    fi
  done
}

own_folder_make() {
  local dir=$1 kind=$2 parent tmp
  parent=$(dirname "$dir")
  mkdir -p "$parent" || return 1
  own_folder_sweep "$dir" "$kind"
  { [ -e "$dir" ] || [ -L "$dir" ]; } && return 1
  tmp=$(mktemp -d "$parent/.$(basename "$dir").velloran-making.XXXXXX") || return 1
  own_folder_text "$kind" >"$tmp/.velloran-made" || { rm -rf "$tmp"; return 1; }
  chmod "$(printf %o $((0777 & ~0$(umask))))" "$tmp"
  # -n: a folder that appeared there meanwhile is kept, and the temporary one stays behind.
  mv -T -n "$tmp" "$dir" 2>/dev/null
  if [ -e "$tmp" ]; then
    rm -rf "$tmp"
    return 1
  fi
}

own_folder_remove() {
  local dir=$1 kind=$2 away
  own_folder_is "$dir" "$kind" || return 1
  away=$(mktemp -u "$(dirname "$dir")/.$(basename "$dir").velloran-removing.XXXXXX")
  mv -T "$dir" "$away" || return 1
  # The mark last: a removal cut short leaves a marked folder that the next sweep takes.
  find "$away" -mindepth 1 -maxdepth 1 ! -name .velloran-made -exec rm -rf {} + && rm -rf "$away"
}

# Whether DIR is a CMake build folder of the source folder SOURCE: its cache names SOURCE.
cmake_build_folder_of() { # DIR, SOURCE
  local home
  [ -f "$1/CMakeCache.txt" ] || return 1
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" | head -n 1)
  [ -n "$home" ] && [ "$(realpath -m "$home")" = "$(realpath -m "$2")" ]
}

own_folder_refusal() { # DIR, KIND, the variable that names another folder
  echo "$1 is in the way: it is not a folder that this project made (no .velloran-made mark of a $2 in it)," \
    "so it is left as it is; move it away, or name another folder with $3"
}
