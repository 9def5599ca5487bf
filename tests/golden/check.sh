#!/usr/bin/env bash
# Writes every pinned report with the programs given into OUT and compares
# them byte for byte with expected/. Usage: check.sh PROGRAM DOC_HOST OUT.
#
# The goldens were first recorded with the code as it stood before the
# modules were reshaped; a difference is a change in what a user sees. Some
# are meant: the browser's extension view and the treemap page count a
# hard-linked inode once, like the header, so html* here changes with them.
# Such a change updates the file in expected/ in the same commit, with
#   tests/golden/outputs.sh PROGRAM DOC_HOST tests/golden/expected
# and the commit says why.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/outputs.sh" "$@"
if diff -r "$here/expected" "$3"; then
    echo "golden: every report as recorded"
else
    echo "golden: the reports above differ from tests/golden/expected" >&2
    exit 1
fi
