# cpack -G DEB makes a package of the tool, its runtime and the CMake
# package with the dependencies that packing needs; unpacked into a scratch
# root it serves a user from start to end. As root with CI=true, or with
# ZOLVAR_TEST_DPKG_INSTALL=1, it is also installed with dpkg -i and removed.
. "$(dirname "$0")/common.sh"

step "cpack -G DEB"
quietly "$scratch/cpack.log" bash -c "cd '$build_dir' && '$cpack_command' -G DEB -B '$scratch/deb'"
packages=("$scratch"/deb/zolvar_*_amd64.deb)
[ -f "${packages[0]}" ] || fail "no package in $(ls "$scratch/deb")"
package=${packages[0]}

step "the package's fields and contents"
expect_eq "$(dpkg-deb -f "$package" Package)" "zolvar" "package name"
expect_eq "$(dpkg-deb -f "$package" Architecture)" "amd64" "architecture"
depends=$(dpkg-deb -f "$package" Depends)
for needed in "gcc | c-compiler" "binutils" "libc6-dev | libc-dev" "libc6 (>= " "libzstd1"; do
  expect_contains "$depends" "$needed" "Depends"
done
contents=$(dpkg-deb -c "$package" | awk '{print $6}')
for file in ./usr/bin/zolvar ./usr/lib/zolvar/x86_64-linux-musl/link.conf \
  ./usr/lib/zolvar/x86_64-linux-musl/libzolvar_runtime.a ./usr/lib/zolvar/x86_64-linux-musl/libc.a \
  ./usr/lib/zolvar/x86_64-linux-gnu/link.conf ./usr/lib/zolvar/x86_64-linux-gnu/libzstd.a \
  ./usr/lib/cmake/zolvar/zolvarConfig.cmake ./usr/lib/cmake/zolvar/zolvarConfigVersion.cmake \
  ./usr/lib/cmake/zolvar/ZolvarAddLauncher.cmake ./usr/share/man/man1/zolvar.1.gz \
  ./usr/share/doc/zolvar/copyright ./usr/share/doc/zolvar/changelog.gz; do
  expect_contains "$contents" "$file" "package contents"
done
if command -v lintian >/dev/null 2>&1; then
  step "lintian finds neither errors nor warnings"
  findings=$(lintian "$package" 2>&1 | grep -E '^[EW]: ' || true)
  [ -z "$findings" ] || fail "lintian: $findings"
else
  echo "lintian is not installed: the package is not checked with it"
fi
dpkg-deb -x "$package" "$scratch/root"
# Every library the tool needs comes from a package that Depends names.
for soname in $(objdump -p "$scratch/root/usr/bin/zolvar" | awk '/NEEDED/ {print $2}'); do
  owner=$(dpkg -S "*/x86_64-linux-gnu/$soname" 2>/dev/null | head -n 1 | cut -d: -f1)
  [ -n "$owner" ] || fail "no package owns $soname"
  expect_contains "$depends" "$owner" "dependency for $soname"
done

walk_through_installed_zolvar "$scratch/root/usr" "$scratch/root/usr"

if [ "$(id -u)" = 0 ] && { [ "${CI:-}" = true ] || [ "${ZOLVAR_TEST_DPKG_INSTALL:-0}" = 1 ]; }; then
  if dpkg -s zolvar >/dev/null 2>&1; then
    echo "zolvar is installed on this machine already: not installing the package over it"
  else
    step "dpkg -i, use from /usr, dpkg -r"
    trap 'dpkg -r zolvar >/dev/null 2>&1 || true; rm -rf "$scratch"' EXIT
    quietly "$scratch/dpkg-install.log" dpkg -i "$package"
    expect_eq "$(command -v zolvar)" "/usr/bin/zolvar" "installed tool"
    walk_through_installed_zolvar /usr ""
    quietly "$scratch/dpkg-remove.log" dpkg -r zolvar
    [ ! -e /usr/bin/zolvar ] || fail "/usr/bin/zolvar left after dpkg -r"
    [ ! -e /usr/lib/cmake/zolvar ] || fail "/usr/lib/cmake/zolvar left after dpkg -r"
  fi
fi
echo "debian package test passed"
