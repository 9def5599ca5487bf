#!/usr/bin/env bash
# A 10 GB line read through a pipe: the importer skips a value of that size
# without keeping it (peak RSS stays far below the line), then a 10 GB name
# is refused with its place as soon as it passes the name limit.
set -euo pipefail
program=$1
size=${QD_HUGE_LINE_BYTES:-10000000000}
limit_kib=262144

rss=$(mktemp)
out=$(mktemp)
trap 'rm -f "$rss" "$out"' EXIT
{
  printf '[1,2,{"note":"'
  head -c "$size" /dev/zero | tr '\0' 'a'
  printf '"},\n[{"name":"/r"},{"name":"f","asize":7}]]\n'
} | /usr/bin/time -f %M -o "$rss" "$program" -f - --summary > "$out"
grep -q '"total_size":7,' "$out" || { echo "huge_line: unexpected summary: $(cat "$out")"; exit 1; }
peak=$(tail -n 1 "$rss")
[ "$peak" -lt "$limit_kib" ] || { echo "huge_line: peak RSS $peak KiB for a $size-byte line"; exit 1; }

set +e
{
  printf '[1,2,{},\n[{"name":"'
  head -c "$size" /dev/zero | tr '\0' 'n'
} 2>/dev/null | "$program" -f - --summary > "$out" 2>&1
status=$?
set -e
[ "$status" -eq 2 ] || { echo "huge_line: exit status $status for a huge name"; exit 1; }
want='quindaro-disk: standard input: line 2, column 65546: expected a name of at most 65535 bytes'
[ "$(cat "$out")" = "$want" ] || { echo "huge_line: got: $(cat "$out")"; exit 1; }
echo "huge_line: ok, peak RSS $peak KiB"
