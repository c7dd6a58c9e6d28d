# The same tree packed twice with the same options gives the same bytes,
# though the copies were made in other orders, with other file times, and
# packed from other working directories with other temporary directories;
# and no temporary or source path ends up in the launcher.
. "$(dirname "$0")/common.sh"
zolvar=$build_dir/bin/zolvar

# Writes the application tree below $1, taking the files in the order given
# by $2 (forward or backward).
make_tree() { # root order
  local root=$1 order=$2
  local files=(run lib/libx.so.1 share/a/one.txt share/a/two.txt share/b/big.dat share/zz notes)
  if [ "$order" = backward ]; then
    local reversed=()
    for ((i = ${#files[@]} - 1; i >= 0; i--)); do reversed+=("${files[i]}"); done
    files=("${reversed[@]}")
  fi
  for name in "${files[@]}"; do
    mkdir -p "$root/$(dirname "$name")"
    case $name in
      run) printf '#!/bin/sh\necho run\n' >"$root/$name" && chmod 755 "$root/$name" ;;
      lib/libx.so.1)
        head -c 70000 /dev/zero | tr '\0' 'x' >"$root/$name"
        chmod 755 "$root/$name"
        ;;
      share/b/big.dat) seq 1 200000 >"$root/$name" ;;
      *) echo "$name" >"$root/$name" ;;
    esac
  done
  ln -s libx.so.1 "$root/lib/libx.so"
}

make_tree "$scratch/one/app" forward
make_tree "$scratch/two/deeper/app" backward
# Other times, and other permission bits that do not carry over.
find "$scratch/two" -exec touch -h -d @1000000000 {} +
chmod 600 "$scratch/two/deeper/app/notes"
mkdir -p "$scratch/tmp-first-run" "$scratch/tmp-second-run"

for strip in "" --no-strip; do
  step "pack twice ${strip:-(stripped)}"
  (cd "$scratch/one" && TMPDIR="$scratch/tmp-first-run" "$zolvar" pack app --program run \
    -o launcher --quiet $strip)
  (cd / && TMPDIR="$scratch/tmp-second-run" "$zolvar" pack "$scratch/two/deeper/app/" \
    --program ./run -o "$scratch/two/launcher" --quiet $strip)
  cmp "$scratch/one/launcher" "$scratch/two/launcher" || fail "the two launchers differ ${strip}"
  printed=$(strings -a "$scratch/one/launcher")
  for path in "$scratch" tmp-first-run zolvar-; do
    case $printed in *"$path"*) fail "the launcher holds $path ${strip}" ;; esac
  done
done
# Unstripped means a symbol table, which the benchmark reads.
symbols=$(nm "$scratch/one/launcher")
expect_contains "$symbols" " T main" "symbol table with --no-strip"
expect_eq "$("$scratch/one/launcher")" "run" "the launcher runs"
echo "reproducible test passed"
