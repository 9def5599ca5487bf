#!/usr/bin/env bash
# scripts/abi-check itself: on small libraries with the seven calls of the
# first header (the old-header host's stand-in object), built with other
# version scripts, extra calls and changed types, it passes what keeps old
# binaries working and fails everything else.
#   checker_test.sh SOURCE_DIR C_COMPILER WORK_DIR
set -euo pipefail
source_dir=$1
cc=$2
work=$3
check=$source_dir/scripts/abi-check
headers=$source_dir/tests/c_host/abi1
stub=$source_dir/tests/c_host/abi1/stub.c
rm -rf "$work"
mkdir -p "$work"
cd "$work"

seven="disk_scan; disk_scan_status; disk_scan_cancel; disk_free; disk_scan_result; disk_get_top; disk_get_extensions;"
six=${seven#disk_scan; }
cat >extra.c <<'EOF'
int qd_probe_version(void) { return 2; }
EOF
# A disk_scan whose depth argument is wider: the stand-in, with one type changed.
sed 's/int disk_scan(const char\* path, int max_depth/int disk_scan(const char* path, long max_depth/' \
  "$headers/quindaro_disk.h" >wide.h
mkdir -p wide && mv wide.h wide/quindaro_disk.h
sed 's/int disk_scan(const char\* path, int max_depth/int disk_scan(const char* path, long max_depth/' "$stub" >wide.c

# build NAME MAP [SOURCES...]: a stand-in library under the first SONAME.
build() {
  local name=$1 map=$2
  shift 2
  printf '%b\n' "$map" >"$name.map"
  "$cc" -g -O0 -fPIC -shared -Wl,-soname,${SONAME:-libquindaro_disk.so.0} -Wl,--version-script="$name.map" \
    -I"$headers" -o "lib$name.so" "$@"
}
failures=0
# expect pass|fail NAME BASELINE: runs the checker and compares its verdict.
expect() {
  local want=$1 name=$2 baseline=$3 got=pass
  "$check" --library "lib$name.so" --baseline "$baseline" --headers "$headers" >"$name.out" 2>&1 || got=fail
  if [ "$got" != "$want" ]; then
    echo "FAIL: $name: the checker says $got, expected $want" >&2
    cat "$name.out" >&2
    failures=$((failures + 1))
  else
    echo "ok: $name: $want ($(tail -n 1 "$name.out"))"
  fi
}

build first "{ global: $seven local: *; };" "$stub"
"$check" --update --library libfirst.so --baseline first.abi --headers "$headers" >/dev/null
grep -q "elf-symbol name='disk_scan'" first.abi

second="QUINDARO_DISK_1 { global: $seven local: *; };\nQUINDARO_DISK_2 { global: qd_probe_version; } QUINDARO_DISK_1;"
build second "$second" "$stub" extra.c
expect pass second first.abi
build versioned_only "QUINDARO_DISK_1 { global: $seven local: *; };" "$stub"
expect pass versioned_only first.abi
build moved "QUINDARO_DISK_1 { global: $six local: *; };\nQUINDARO_DISK_2 { global: disk_scan; } QUINDARO_DISK_1;" "$stub"
expect fail moved first.abi
build removed "{ global: $six local: *; };" "$stub"
expect fail removed first.abi
build unversioned_addition "{ global: $seven qd_probe_version; local: *; };" "$stub" extra.c
expect fail unversioned_addition first.abi
build first_node_addition "QUINDARO_DISK_1 { global: $seven qd_probe_version; local: *; };" "$stub" extra.c
expect fail first_node_addition first.abi
"$cc" -g -O0 -fPIC -shared -Wl,-soname,libquindaro_disk.so.0 -Wl,--version-script=first.map \
  -Iwide -o libwider.so wide.c
expect fail wider first.abi
SONAME=libquindaro_disk.so.1 build renamed "{ global: $seven local: *; };" "$stub"
expect fail renamed first.abi

# Once the second family is in the baseline, it is held like the first.
"$check" --update --library libsecond.so --baseline second.abi --headers "$headers" >/dev/null
expect pass second second.abi
expect fail versioned_only second.abi
build second_moved "QUINDARO_DISK_1 { global: $seven local: *; };\nQUINDARO_DISK_3 { global: qd_probe_version; } QUINDARO_DISK_1;" \
  "$stub" extra.c
expect fail second_moved second.abi
expect fail first second.abi

[ "$failures" -eq 0 ] || exit 1
echo "the ABI check passes additions in later nodes and fails every other change"
