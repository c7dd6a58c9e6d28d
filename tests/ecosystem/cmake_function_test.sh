# zolvar_add_launcher() from an installed package: targets named before they
# are defined, the program placed below the top, the level that follows the
# build type, and a name that is neither target nor file refused when
# configuring.
. "$(dirname "$0")/common.sh"

step "cmake --install"
quietly "$scratch/install.log" "$cmake_command" --install "$build_dir" --prefix "$scratch/prefix"

project=$scratch/project
mkdir -p "$project/program"
cat >"$project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(later C)
find_package(zolvar CONFIG REQUIRED)
# Both targets are defined only in the directory added after the call.
zolvar_add_launcher(app PROGRAM app-program PROGRAM_DESTINATION bin/ FILES lib/=helper
                    OUTPUT onefile/app)
add_subdirectory(program)
CMAKE
cat >"$project/program/CMakeLists.txt" <<'CMAKE'
add_library(helper SHARED helper.c)
set_target_properties(helper PROPERTIES VERSION 1.2 SOVERSION 1)
add_executable(app-program main.c)
target_link_libraries(app-program PRIVATE helper)
set_target_properties(app-program PROPERTIES OUTPUT_NAME app
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
CMAKE
echo 'const char* helper(void) { return "helper 1.2"; }' >"$project/program/helper.c"
cat >"$project/program/main.c" <<'C'
#include <stdio.h>
#include <string.h>
const char* helper(void);
int main(int argc, char** argv) {
  puts(argc > 1 && strcmp(argv[1], "argv0") == 0 ? argv[0] : helper());
  return 0;
}
C

# Configures and builds the project in $1 with the further options given;
# the build's verbose log is in $1.log.
build_project() { # build_dir cmake-options...
  local build=$1
  shift
  quietly "$build.configure.log" "$cmake_command" -S "$project" -B "$build" \
    -G "$cmake_generator" -DCMAKE_PREFIX_PATH="$scratch/prefix" "$@"
  quietly "$build.log" "$cmake_command" --build "$build" --verbose
}

step "a program and a library defined after the call"
build_project "$scratch/debug" -DCMAKE_BUILD_TYPE=Debug
expect_eq "$("$scratch/debug/onefile/app")" "helper 1.2" "packed application"
expect_eq "$("$scratch/prefix/bin/zolvar" list "$scratch/debug/onefile/app" | cut -f1,3 |
  tr '\t\n' ' ;')" "x bin/app;x lib/libhelper.so.1;" "listing: the program first, in bin/"

step "the level follows the build type unless ZOLVAR_LEVEL or LEVEL says otherwise"
expect_contains "$(cat "$scratch/debug.log")" " --level 3" "Debug build"
build_project "$scratch/release" -DCMAKE_BUILD_TYPE=Release
expect_contains "$(cat "$scratch/release.log")" " --level 19" "Release build"
build_project "$scratch/release" -DZOLVAR_LEVEL=7
expect_contains "$(cat "$scratch/release.log")" " --level 7" "ZOLVAR_LEVEL"
sed -i 's|OUTPUT onefile/app)|OUTPUT onefile/app LEVEL 5)|' "$project/CMakeLists.txt"
build_project "$scratch/release"
expect_contains "$(cat "$scratch/release.log")" " --level 5" "LEVEL over ZOLVAR_LEVEL"

step "CACHE and KEEP_TIMES"
sed -i 's|LEVEL 5)|LEVEL 5 CACHE KEEP_TIMES)|' "$project/CMakeLists.txt"
build_project "$scratch/release"
expect_contains "$(cat "$scratch/release.log")" " --cache --keep-times" "options passed on"
for run in first second; do
  expect_eq "$(XDG_CACHE_HOME=$scratch/xdg "$scratch/release/onefile/app")" "helper 1.2" \
    "cached launcher, $run run"
done
expect_eq "$(cd "$scratch/xdg/zolvar" && echo app-*)" \
  "app-$(cd "$scratch/xdg/zolvar" && ls | sed -n 's/^app-\([0-9a-f]\{32\}\)$/\1/p')" \
  "one published directory"

step "CACHE_NAME names the application's cache directory"
sed -i 's|LEVEL 5 CACHE KEEP_TIMES)|LEVEL 5 CACHE CACHE_NAME greeter KEEP_TIMES)|' "$project/CMakeLists.txt"
build_project "$scratch/release"
expect_contains "$(cat "$scratch/release.log")" " --cache-name greeter" "CACHE_NAME passed on"
expect_eq "$(XDG_CACHE_HOME=$scratch/xdg "$scratch/release/onefile/app")" "helper 1.2" \
  "launcher with CACHE_NAME"
expect_eq "$(cd "$scratch/xdg/zolvar" && ls -d greeter-* | wc -l)" "1" "its directory"

step "ARGV0 program gives the program its own path"
launcher=$scratch/release/onefile/app
expect_eq "$("$launcher" argv0)" "$launcher" "argument zero by default"
sed -i 's|LEVEL 5 CACHE CACHE_NAME greeter KEEP_TIMES)|LEVEL 5 ARGV0 program)|' "$project/CMakeLists.txt"
build_project "$scratch/release"
argv0=$("$launcher" argv0)
expect_eq "${argv0##*/bin/}" "app" "ARGV0 program: the unpacked bin/app, not the launcher ($argv0)"
[ "$argv0" != "$launcher" ] || fail "ARGV0 program: still the launcher's path"

step "BUNDLE_LIBRARIES carries the C library and runs on it"
sed -i 's|LEVEL 5 ARGV0 program)|LEVEL 5 BUNDLE_LIBRARIES)|' "$project/CMakeLists.txt"
build_project "$scratch/release"
expect_contains "$(cat "$scratch/release.log")" " --bundle-libraries" "option passed on"
expect_contains "$("$scratch/prefix/bin/zolvar" list "$launcher")" ".zolvar-libs/libc.so.6" \
  "the C library carried"
expect_eq "$("$launcher")" "helper 1.2" "bundled launcher"
sed -i 's|LEVEL 5 BUNDLE_LIBRARIES)|LEVEL 5 ARGV0 program)|' "$project/CMakeLists.txt"

# Configures the project after the sed expression $1 changed it and expects
# the configuration to fail with the message $2 (CMake wraps its lines).
expect_configure_failure() { # sed-expression message
  sed -i "$1" "$project/CMakeLists.txt"
  if "$cmake_command" -S "$project" -B "$scratch/refused" -G "$cmake_generator" \
    -DCMAKE_PREFIX_PATH="$scratch/prefix" >"$scratch/refused.log" 2>&1; then
    fail "configured after $1"
  fi
  expect_contains "$(tr -s ' \n' '  ' <"$scratch/refused.log")" "$2" "after $1"
  rm -rf "$scratch/refused"
}

step "a bad template, level or window is refused when configuring"
cp "$project/CMakeLists.txt" "$scratch/CMakeLists.good"
expect_configure_failure 's|LEVEL 5|LEVEL 5 SPEC "{TEMP}/a-{NOPE}"|' \
  "zolvar_add_launcher(app): zolvar: --spec {TEMP}/a-{NOPE}: unknown variable {NOPE}"
cp "$scratch/CMakeLists.good" "$project/CMakeLists.txt"
expect_configure_failure 's|LEVEL 5|LEVEL 99|' "zolvar_add_launcher(app): zolvar: --level 99: outside"
cp "$scratch/CMakeLists.good" "$project/CMakeLists.txt"
expect_configure_failure 's|LEVEL 5|LEVEL 5 WINDOW_LOG 9|' \
  "zolvar_add_launcher(app): zolvar: --window-log 9:"
cp "$scratch/CMakeLists.good" "$project/CMakeLists.txt"

step "a name that never becomes a target is refused when configuring"
expect_configure_failure 's|PROGRAM app-program|PROGRAM app-progam|' \
  "zolvar_add_launcher(app): app-progam is neither a target of the project nor a file in"
echo "cmake function test passed"
