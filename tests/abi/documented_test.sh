#!/usr/bin/env bash
# Every call the shared object exports is described in the library's manual
# page and declared in the public header; the page renders without warnings.
#   documented_test.sh SOURCE_DIR LIBRARY
set -euo pipefail
source_dir=$1
library=$2
page=$source_dir/docs/quindaro_disk.3
header=$source_dir/include/quindaro_disk.h
status=0
mapfile -t calls < <(readelf --dyn-syms -W "$library" |
  awk '$1 ~ /^[0-9]+:$/ && $4 == "FUNC" && $5 != "LOCAL" && $7 != "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
[ ${#calls[@]} -ge 7 ] || { echo "only ${#calls[@]} exported calls found in $library" >&2; exit 1; }
for call in "${calls[@]}"; do
  # Named in the synopsis and in the text, as the page writes call names.
  grep -q "^\.BI \"[^\"]*[ *]$call(" "$page" || { echo "$page: $call is not in the synopsis" >&2; status=1; }
  grep -q "^\.BR $call ()" "$page" || { echo "$page: $call is not described" >&2; status=1; }
  grep -q "[ *]$call(" "$header" || { echo "$header: $call is not declared" >&2; status=1; }
done
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; status=1; }
fi
[ "$status" -eq 0 ] && echo "${#calls[@]} exported calls, each in the manual page and the header"
exit "$status"
