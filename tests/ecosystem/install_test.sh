# cmake --install gives a prefix that works wherever it is moved, and the
# CMake package in it builds and packs a separate project.
. "$(dirname "$0")/common.sh"

step "cmake --install"
quietly "$scratch/install.log" "$cmake_command" --install "$build_dir" --prefix "$scratch/prefix"
for file in bin/zolvar lib/zolvar/x86_64-linux-musl/link.conf \
  lib/zolvar/x86_64-linux-musl/libzolvar_main.a lib/zolvar/x86_64-linux-musl/libc.a \
  lib/zolvar/x86_64-linux-musl/rcrt1.o lib/zolvar/x86_64-linux-gnu/link.conf \
  lib/zolvar/x86_64-linux-gnu/libzolvar_runtime.a lib/zolvar/x86_64-linux-gnu/libzstd.a \
  lib/cmake/zolvar/zolvarConfig.cmake lib/cmake/zolvar/zolvarConfigVersion.cmake \
  share/man/man1/zolvar.1.gz; do
  [ -f "$scratch/prefix/$file" ] || fail "not installed: $file"
done
# As in the package: a symbol table and debug information would be most of it.
if readelf -S "$scratch/prefix/bin/zolvar" | grep -qE '\.symtab|\.debug_'; then
  fail "bin/zolvar is installed unstripped"
fi

# Moved after installing: nothing in it may name the prefix it was made for.
mv "$scratch/prefix" "$scratch/moved"
walk_through_installed_zolvar "$scratch/moved" "$scratch/moved"

step "a tool without its runtime beside it says where it looked; --runtime overrides"
mkdir -p "$scratch/lonely/bin"
cp "$scratch/moved/bin/zolvar" "$scratch/lonely/bin/"
message=$(expect_status 1 "$scratch/lonely/bin/zolvar" pack "$source_dir/examples/hello" \
  --program hello -o "$scratch/hello")
expect_eq "$message" "zolvar: no runtime for x86_64-linux-musl in $scratch/lonely/bin/../lib/zolvar: \
zolvar builds it where musl-tools and musl-dev are installed" "no runtime"
"$scratch/lonely/bin/zolvar" pack "$source_dir/examples/hello" --program hello -o "$scratch/hello" \
  --runtime "$scratch/moved/lib/zolvar" --quiet
expect_contains "$("$scratch/hello")" "Hello from inside the launcher." "--runtime"

step "find_package refuses another minor version"
mkdir -p "$scratch/wants-newer"
cat >"$scratch/wants-newer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(wants-newer NONE)
find_package(zolvar 0.2 CONFIG REQUIRED)
CMAKE
if "$cmake_command" -S "$scratch/wants-newer" -B "$scratch/wants-newer/build" \
  -DCMAKE_PREFIX_PATH="$scratch/moved" >"$scratch/wants-newer.log" 2>&1; then
  fail "zolvar 0.1 was accepted for 0.2"
fi
expect_contains "$(cat "$scratch/wants-newer.log")" "zolvarConfig.cmake, version: 0.1.0" \
  "version refusal"
echo "install test passed"
