#!/usr/bin/env bash
# A C host of the second family against du: every directory's disk usage,
# as the host walks it entry by entry, equals `du -s -B1` of that directory,
# plain, with -x, and with an exclusion.
#   du_test.sh SOURCE_DIR HOST WORK
set -euo pipefail
src=$1
host=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
bash "$src/tests/golden/make_fixture.sh" "$work/fx"
status=0
check() {
    local lines=0
    while IFS=$'\t' read -r bytes dir; do
        want=$(du -s -B1 "$@" "$dir" | cut -f1)
        if [ "$bytes" != "$want" ]; then
            echo "$dir ($*): host $bytes, du $want" >&2
            status=1
        fi
        lines=$((lines + 1))
    done < <("$host" "$@" "$work/fx")
    [ "$lines" -gt 5 ] || { echo "only $lines directories ($*)" >&2; status=1; }
    echo "$lines directories agree with du -s -B1 $*"
}
check
check -x
check --exclude node_modules
exit "$status"
