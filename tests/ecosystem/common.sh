# Sourced by the ecosystem tests, which are run as
#   bash TEST.sh SOURCE_DIR BUILD_DIR
# with CMAKE_COMMAND, CPACK_COMMAND and CMAKE_GENERATOR in the environment.
# Gives them a scratch directory removed at the end, checks that stop the
# test with a message, and the walk of a user through an installed zolvar.
set -euo pipefail

source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)
cmake_command=${CMAKE_COMMAND:-cmake}
cpack_command=${CPACK_COMMAND:-cpack}
cmake_generator=${CMAKE_GENERATOR:-Ninja}
# The consumer projects build with the machine's own compilers.
unset CC CXX CFLAGS CXXFLAGS LDFLAGS

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zolvar-ecosystem-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

step() { echo "== $*"; }
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
expect_eq() { # actual expected what
  [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"
}
expect_contains() { # text part what
  case "$1" in *"$2"*) ;; *) fail "$3: [$2] not in [$1]" ;; esac
}
# Runs a command that must fail with the given status; prints its stderr.
expect_status() { # status command...
  local want=$1 got=0
  shift
  "$@" 2>"$scratch/stderr" >/dev/null || got=$?
  [ "$got" = "$want" ] || fail "$*: exit status $got, expected $want: $(cat "$scratch/stderr")"
  cat "$scratch/stderr"
}
# A build step whose output is shown only when it fails.
quietly() { # log command...
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$* failed"; }
}
# Modification time and inode: unchanged when a build left the file alone.
file_identity() { stat -c '%i %.9Y' "$1"; }

# What a user does with zolvar installed in PREFIX (PREFIX/bin/zolvar): pack
# by hand, then build a CMake application that uses the package, run it,
# inspect it, change it and build again. PREFIX_PATH is what CMake is told,
# empty for a system-wide installation.
walk_through_installed_zolvar() { # prefix prefix_path
  local prefix=$1 prefix_path=$2
  local zolvar=$prefix/bin/zolvar
  local work=$scratch/walk-$RANDOM
  mkdir -p "$work/elsewhere"

  step "the installed tool runs from another directory and finds its runtime"
  expect_eq "$(cd / && "$zolvar" --version)" "zolvar 0.1.0" "version"
  (cd "$work/elsewhere" && "$zolvar" pack "$source_dir/examples/hello" --program hello \
    -o hello --quiet)
  expect_contains "$("$work/elsewhere/hello" a b)" "Hello from inside the launcher." "hello"

  step "a CMake application packs with zolvar_add_launcher"
  cp -R "$source_dir/examples/cmake-app" "$work/app"
  local options=()
  [ -z "$prefix_path" ] || options=(-DCMAKE_PREFIX_PATH="$prefix_path")
  quietly "$work/configure.log" "$cmake_command" -S "$work/app" -B "$work/build" \
    -G "$cmake_generator" "${options[@]}"
  quietly "$work/build.log" "$cmake_command" --build "$work/build"
  local greet=$work/build/onefile/greet
  expect_eq "$(cd / && "$greet" --lang de Ada)" "Hallo, Ada!" "packed application"
  expect_status 3 "$greet" --lang xx >/dev/null
  expect_eq "$("$greet" --list | sort | tr '\n' ' ')" "de en fr " "languages"

  step "list, verify and extract show what it carries"
  local listing
  listing=$("$zolvar" list "$greet" | cut -f1,3 | tr '\t\n' ' ;')
  local expected="x greet;x lib/libgreet.so;- share/messages/de.txt;"
  expected+="- share/messages/en.txt;- share/messages/fr.txt;"
  expect_eq "$listing" "$expected" "listing"
  expect_contains "$("$zolvar" verify "$greet")" "$greet: ok, 5 entries, " "verify"
  (umask 022 && "$zolvar" extract "$greet" "$work/extracted")
  expect_eq "$(stat -c %a "$work/extracted" "$work/extracted/lib" "$work/extracted/greet" \
    "$work/extracted/share/messages/de.txt" | tr '\n' ' ')" "700 700 745 644 " "modes"
  cmp "$work/app/data/share/messages/fr.txt" "$work/extracted/share/messages/fr.txt"
  # The extracted tree is the one the launcher runs: the library is found
  # through the run path.
  expect_eq "$("$work/extracted/greet" --lang fr)" "Bonjour, world!" "extracted program"

  step "the launcher is packed again exactly when the application changes"
  local before
  before=$(file_identity "$greet")
  quietly "$work/build.log" "$cmake_command" --build "$work/build"
  expect_eq "$(file_identity "$greet")" "$before" "launcher after a build without changes"
  echo Servus >"$work/app/data/share/messages/de.txt"
  rm "$work/app/data/share/messages/fr.txt"
  sed -i 's/libgreet 1.0/libgreet 1.1/' "$work/app/greet/greet.c"
  quietly "$work/build.log" "$cmake_command" --build "$work/build"
  expect_eq "$("$greet" --lang de Ada)" "Servus, Ada!" "changed data file"
  expect_eq "$("$greet" --list | sort | tr '\n' ' ')" "de en " "removed data file"
  expect_eq "$("$greet" --version)" "libgreet 1.1" "changed library"
}
