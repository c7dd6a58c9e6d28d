# The recipes of examples/python-app and examples/node-app: each packs an
# interpreter with its application, and the launcher runs it from its own
# tree, with the host's Python standard library out of sight.
. "$(dirname "$0")/common.sh"
export ZOLVAR=$build_dir/bin/zolvar
run_dir=$scratch/run
mkdir -p "$run_dir"
options=(--level 3 --spec '{TEMP}/app-{PID}-{RANDOM}' --quiet)

# The value of a string member in a line of JSON.
json_string() { # json name
  sed -n "s/.*\"$2\": *\"\\([^\"]*\\)\".*/\\1/p" <<<"$1"
}

step "python-app: the system's python3 with its standard library"
"$source_dir/examples/python-app/pack" "$scratch/python-app" "${options[@]}"
output=$(TMPDIR=$run_dir "$scratch/python-app" Ada)
expect_eq "$(head -n 1 <<<"$output")" "Hello, Ada!" "greeting"
report=$(tail -n 1 <<<"$output")
prefix=$(json_string "$report" prefix)
expect_contains "$prefix" "$run_dir/app-" "sys.prefix"
expect_eq "$(json_string "$report" stdlib)" "$prefix/lib/python$(json_string "$report" python |
  cut -d. -f1,2)" "standard library"

step "python-app --interpreter: the interpreter itself, given its own path as argument zero"
"$source_dir/examples/python-app/pack" --interpreter "$scratch/python" "${options[@]}"
probe='import os, sys; print(sys.prefix); print(os.path.dirname(os.__file__))'
output=$(TMPDIR=$run_dir "$scratch/python" -c "$probe")
prefix=$(head -n 1 <<<"$output")
expect_contains "$prefix" "$run_dir/app-" "sys.prefix of the interpreter"
expect_contains "$(tail -n 1 <<<"$output")" "$prefix/lib/python" "its standard library"

# Runs a command with the host's standard library out of sight: an empty
# file system over it, in a mount namespace of its own.
without_host_stdlib() { # command...
  local stdlib
  stdlib=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_path("stdlib"))')
  TMPDIR=$run_dir unshare -rm sh -c 'mount -t tmpfs none "$1" && shift && exec "$@"' sh \
    "$stdlib" "$@"
}
if unshare -rm true 2>/dev/null; then
  step "both with the host's standard library hidden"
  output=$(without_host_stdlib "$scratch/python-app" Ada)
  expect_eq "$(head -n 1 <<<"$output")" "Hello, Ada!" "greeting without the host's library"
  output=$(without_host_stdlib "$scratch/python" -c "$probe")
  expect_contains "$(head -n 1 <<<"$output")" "$run_dir/app-" "interpreter without the host's library"
else
  echo "unshare -rm is not allowed here: not hiding the host's standard library"
fi

if command -v node >/dev/null 2>&1; then
  step "node-app: the node binary with node_modules"
  "$source_dir/examples/node-app/pack" "$scratch/node-app" "${options[@]}"
  output=$(TMPDIR=$run_dir "$scratch/node-app" Ada)
  expect_eq "$(head -n 1 <<<"$output")" "Hello, Ada!" "greeting"
  expect_contains "$(json_string "$(tail -n 1 <<<"$output")" module)" "$run_dir/app-" \
    "module from the unpacked tree"
else
  echo "node is not installed: examples/node-app is not packed"
fi
[ -z "$(ls "$run_dir")" ] || fail "left behind in $run_dir: $(ls "$run_dir")"
echo "examples test passed"
