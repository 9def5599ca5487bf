#!/usr/bin/env bash
# install_test.sh SOURCE_DIR WORK_DIR VERSION
#
# Builds the project afresh (no tests, no sanitizers), installs it into a
# temporary prefix and checks the installed tree: the shared object with its
# SONAME links, the header, the pkg-config file, the CMake package, the
# program and its manual page. A C host is built against that prefix once with
# pkg-config and once with find_package, and both run on a fixture. As root on
# a machine with dpkg, the Debian package from cpack is installed, used and
# removed again. Parts that need the program are skipped when the source tree
# does not build it.
set -euo pipefail

src=$1
work=$2
version=$3
major=${version%%.*}
jobs=$(nproc)
[ "$jobs" -le 4 ] || jobs=4

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
note() { echo "-- $*"; }

rm -rf "$work"
mkdir -p "$work"
build=$work/build
prefix=$work/prefix
fixture=$work/fixture
package_installed=0

cleanup() {
    if [ "$package_installed" = 1 ]; then
        dpkg --purge quindaro-disk >/dev/null 2>&1 || echo "WARNING: dpkg --purge quindaro-disk failed" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The fixture: 4500 bytes in 3 files, 2 directories below the root.
mkdir -p "$fixture/docs" "$fixture/empty"
head -c 3000 /dev/zero >"$fixture/big.bin"
head -c 1000 /dev/zero >"$fixture/docs/a.txt"
head -c 500 /dev/zero >"$fixture/docs/b.txt"
expect_totals='"total_size":4500,"total_files":3,"total_dirs":2'
expect_top="[{\"path\":\"$fixture/big.bin\",\"size\":3000},{\"path\":\"$fixture/docs/a.txt\",\"size\":1000}]"
expect_ext='[{"ext":".bin","total_size":3000,"count":1},{"ext":".txt","total_size":1500,"count":2}]'

# check_host_output FILE: the three reports of the host on the fixture.
check_host_output() {
    local out=$1
    [ "$(wc -l <"$out")" -eq 3 ] || fail "host printed $(wc -l <"$out") lines, not 3"
    sed -n 1p "$out" | grep -qF "{\"path\":\"$fixture\",$expect_totals," || fail "tree report: $(sed -n 1p "$out")"
    [ "$(sed -n 2p "$out")" = "$expect_top" ] || fail "largest files: $(sed -n 2p "$out")"
    [ "$(sed -n 3p "$out")" = "$expect_ext" ] || fail "extensions: $(sed -n 3p "$out")"
}

note "configure, build and install into $prefix"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQD_BUILD_TESTS=OFF >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "configure"; }
cmake --build "$build" -j "$jobs" >"$work/build.log" || { cat "$work/build.log"; fail "build"; }
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

note "installed tree"
lib=$prefix/lib
[ -L "$lib/libquindaro_disk.so" ] || fail "lib/libquindaro_disk.so is not a symbolic link"
[ "$(readlink "$lib/libquindaro_disk.so")" = "libquindaro_disk.so.$major" ] ||
    fail "libquindaro_disk.so points to $(readlink "$lib/libquindaro_disk.so")"
[ -L "$lib/libquindaro_disk.so.$major" ] || fail "lib/libquindaro_disk.so.$major is not a symbolic link"
[ "$(readlink "$lib/libquindaro_disk.so.$major")" = "libquindaro_disk.so.$version" ] ||
    fail "libquindaro_disk.so.$major points to $(readlink "$lib/libquindaro_disk.so.$major")"
if [ ! -f "$lib/libquindaro_disk.so.$version" ] || [ -L "$lib/libquindaro_disk.so.$version" ]; then
    fail "lib/libquindaro_disk.so.$version is not a regular file"
fi
soname=$(readelf -d "$lib/libquindaro_disk.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libquindaro_disk.so.$major" ] || fail "SONAME is '$soname'"
exported=$(nm -D --defined-only "$lib/libquindaro_disk.so.$version" | awk '$2 == "T" && $3 ~ /^disk_/ { print $3 }' | sed 's/@.*//' | sort | tr '\n' ' ')
[ "$exported" = "disk_free disk_get_extensions disk_get_top disk_scan disk_scan_cancel disk_scan_result disk_scan_status " ] ||
    fail "exported functions: $exported"
for f in include/quindaro_disk.h lib/pkgconfig/quindaro-disk.pc \
    lib/cmake/QuindaroDisk/QuindaroDiskConfig.cmake lib/cmake/QuindaroDisk/QuindaroDiskConfigVersion.cmake \
    lib/cmake/QuindaroDisk/QuindaroDiskTargets.cmake; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done
if grep -rqF "$build" "$prefix/lib/pkgconfig" "$prefix/lib/cmake"; then
    fail "installed package files name the build directory"
fi

note "host built with pkg-config"
export PKG_CONFIG_PATH=$lib/pkgconfig
[ "$(pkg-config --modversion quindaro-disk)" = "$version" ] || fail "pkg-config version $(pkg-config --modversion quindaro-disk)"
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$work/host-pkg-config" "$src/tests/install/host.c" \
    $(pkg-config --cflags --libs quindaro-disk)
LD_LIBRARY_PATH=$lib "$work/host-pkg-config" "$fixture" >"$work/out-pkg-config"
check_host_output "$work/out-pkg-config"
# The host resolves the library by its SONAME, from the installed directory.
LD_LIBRARY_PATH=$lib ldd "$work/host-pkg-config" | grep -q "libquindaro_disk.so.$major => $lib/" ||
    fail "host does not load the installed libquindaro_disk.so.$major"

note "host built with find_package"
cmake -S "$src/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DQD_WANTED_VERSION="$major.0" >"$work/consumer.log" || { cat "$work/consumer.log"; fail "find_package"; }
cmake --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "consumer build"; }
"$work/consumer/host" "$fixture" >"$work/out-cmake"
check_host_output "$work/out-cmake"
# A request for another major version is refused.
if cmake -S "$src/tests/install/consumer" -B "$work/consumer-next" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DQD_WANTED_VERSION="$((major + 1)).0" >"$work/consumer-next.log" 2>&1; then
    fail "find_package(QuindaroDisk $((major + 1)).0) accepted version $version"
fi

note "library manual page"
man3=$prefix/share/man/man3/quindaro_disk.3
[ -f "$man3" ] || fail "share/man/man3/quindaro_disk.3 is not installed"
grep -q "^\.TH QUINDARO_DISK 3 .*\"quindaro-disk $version\"" "$man3" || fail "library manual page does not name version $version"
if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$man3" 2>&1)
    [ -z "$warnings" ] || fail "library manual page: $warnings"
fi

if [ ! -x "$build/quindaro-disk" ]; then
    note "SKIP program, manual page and Debian package: this tree does not build quindaro-disk"
    exit 0
fi

note "program and manual page"
[ -x "$prefix/bin/quindaro-disk" ] || fail "bin/quindaro-disk is not installed"
[ "$("$prefix/bin/quindaro-disk" --version)" = "quindaro-disk $version" ] || fail "--version"
"$prefix/bin/quindaro-disk" --summary "$fixture" | grep -qF "$expect_totals" || fail "--summary on the fixture"
man1=$prefix/share/man/man1/quindaro-disk.1
[ -f "$man1" ] || fail "share/man/man1/quindaro-disk.1 is not installed"
grep -q "^\.TH QUINDARO-DISK 1 .*\"quindaro-disk $version\"" "$man1" || fail "manual page does not name version $version"
for option in --max-depth --follow-symlinks --help --version --json --top --extensions --summary --export-ncdu; do
    grep -qF -- "${option//-/\\-}" "$man1" || fail "manual page does not describe $option"
done
if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$man1" 2>&1)
    [ -z "$warnings" ] || fail "manual page: $warnings"
fi

for f in bash-completion/completions/quindaro-disk zsh/site-functions/_quindaro-disk \
    fish/vendor_completions.d/quindaro-disk.fish; do
    [ -f "$prefix/share/$f" ] || fail "share/$f is not installed"
done
bash -c "source '$prefix/share/bash-completion/completions/quindaro-disk' && complete -p quindaro-disk" \
    >/dev/null 2>&1 || fail "installed bash completion does not register quindaro-disk"

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null || ! command -v dpkg-deb >/dev/null; then
    note "SKIP Debian package: needs root and dpkg"
    exit 0
fi
# Serialise with any other run of this test on the machine.
exec 9>/tmp/quindaro-disk-install-test.lock
flock 9
# Leave a machine as it was found: never replace an installed copy.
package_state() { dpkg-query -W -f='${db:Status-Status}' quindaro-disk 2>/dev/null || true; }
state=$(package_state)
if [ -n "$state" ] && [ "$state" != not-installed ] ||
    [ -e /usr/bin/quindaro-disk ] || [ -e "/usr/lib/libquindaro_disk.so.$major" ]; then
    note "SKIP Debian package: quindaro-disk is already installed on this machine"
    exit 0
fi

note "Debian package"
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$build"/quindaro-disk_"$version"*_*.deb)
dpkg-deb -c "$deb" >"$work/deb-contents"
for f in ./usr/bin/quindaro-disk ./usr/include/quindaro_disk.h ./usr/lib/libquindaro_disk.so.$version \
    ./usr/lib/pkgconfig/quindaro-disk.pc ./usr/lib/cmake/QuindaroDisk/QuindaroDiskConfig.cmake \
    ./usr/share/man/man1/quindaro-disk.1 ./usr/share/man/man3/quindaro_disk.3; do
    grep -q " $f\( \|$\)" "$work/deb-contents" || fail "$f is not in the package"
done
package_installed=1
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
/usr/bin/quindaro-disk --summary "$fixture" | grep -qF "$expect_totals" || fail "installed program on the fixture"
# The installed library resolves through the loader's cache, no search path.
unset PKG_CONFIG_PATH
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -pedantic -o "$work/host-system" "$src/tests/install/host.c" \
    $(pkg-config --cflags --libs quindaro-disk)
env -u LD_LIBRARY_PATH "$work/host-system" "$fixture" >"$work/out-system"
check_host_output "$work/out-system"
# The Python binding, with nothing but the system's loader to find it by.
if command -v python3 >/dev/null; then
    mkdir -p "$work/python"
    cp -r "$src/bindings/python/quindaro_disk" "$work/python/"
    found=$(cd "$work/python" && env -u QUINDARO_DISK_LIBRARY -u LD_LIBRARY_PATH PYTHONPATH="$work/python" \
        PYTHONDONTWRITEBYTECODE=1 python3 -c '
import sys, quindaro_disk
with quindaro_disk.scan(sys.argv[1]) as s:
    assert s.wait() == quindaro_disk.DONE
    assert s.tree()["total_size"] == 4500
print(quindaro_disk.load_library()._name)' "$fixture") || fail "Python binding on the installed package"
    [ "$found" = "libquindaro_disk.so.$major" ] || fail "Python binding loaded '$found', not the system's library"
fi
# Purged, not only removed: the ldconfig hook would otherwise stay registered.
dpkg --purge quindaro-disk >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge"; }
package_installed=0
for f in /usr/bin/quindaro-disk /usr/lib/libquindaro_disk.so.$major /usr/include/quindaro_disk.h; do
    [ ! -e "$f" ] || fail "$f is still there after dpkg --purge"
done
state=$(package_state)
[ -z "$state" ] || [ "$state" = not-installed ] || fail "dpkg still holds quindaro-disk as $state"
note "all install checks passed"
