#!/usr/bin/env bash
# Writes every report the golden test pins into OUT (made afresh), one file a
# case: the library's three documents through its C calls, the program's
# reports, the ncdu export and its import, the treemap page, a comparison and
# the messages of a few usage errors. Usage: outputs.sh PROGRAM DOC_HOST OUT.
#
# What differs from run to run is masked: the scan time, the export's
# timestamp, and inode numbers (numbered in order of first appearance).
set -uo pipefail
program=$(realpath "$1")
host=$(realpath "$2")
out=$3
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d "$out/../golden-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$here/make_fixture.sh" "$work/fx"
cd "$work"

mask() {
    sed -E -e 's/"scan_time_ms":[0-9]+\.[0-9]/"scan_time_ms":0.0/g' \
        -e 's/"timestamp":[0-9]+/"timestamp":0/g' |
        perl -pe 's/"ino":(\d+)/"\"ino\":" . ($seen{$1} ||= ++$n)/ge'
}

# case NAME COMMAND...: standard output, standard error and exit status.
case_() {
    local name=$1
    shift
    "$@" >"$work/stdout" 2>"$work/stderr"
    local status=$?
    {
        mask <"$work/stdout"
        echo "-- stderr"
        mask <"$work/stderr"
        echo "-- exit $status"
    } >"$out/$name"
}

case_ library-documents "$host" fx
case_ library-documents-depth-2 "$host" fx 2
case_ library-documents-follow "$host" fx 0 1
case_ json "$program" --json fx
case_ summary "$program" --summary fx
case_ top "$program" --top 5 --top 100 --top 0 fx
case_ extensions "$program" --extensions fx
case_ apparent-reports "$program" --apparent-size --json --top 3 --extensions fx
case_ exclude "$program" --exclude node_modules --exclude '*.txt' --json --summary fx
case_ depth-2 "$program" -d 2 --json --summary fx
case_ read-depth-2 "$program" --read-depth 2 --json --summary --export-ncdu - fx
case_ follow "$program" -L --json --summary fx
case_ export-ncdu "$program" --export-ncdu - fx
"$program" --export-ncdu fx.ncdu fx >/dev/null 2>&1
case_ import "$program" -f fx.ncdu --json --top 3 --extensions --summary --export-ncdu -
case_ html "$program" --html - fx
case_ html-apparent "$program" --apparent-size --html - fx
"$program" --exclude node_modules --exclude odd --export-ncdu old.ncdu fx >/dev/null 2>&1
case_ changes "$program" --compare old.ncdu --changes 20 --summary fx
case_ changes-apparent "$program" --apparent-size --compare old.ncdu --changes 20 fx
case_ changes-without-compare "$program" --changes 3 fx
case_ unknown-option "$program" --bogus fx
case_ bad-count "$program" --top x fx

# The browser's frames in an 80x24 terminal, after each key, as plain text.
# Without tmux these cases are left out and the check says so.
if ! command -v tmux >/dev/null 2>&1; then
    echo "golden: tmux missing, the browser's frames are not compared" >&2
    exit 0
fi
# Each browser run has a tmux server of its own: a new session on a server
# still going away would fail.
sessions=0
socket="qd-golden-$$-0"
tm() { tmux -L "$socket" "$@"; }
# The pane's text once two looks 50 ms apart agree and it shows `want`.
settled() {
    local want=$1 last="" now
    for _ in $(seq 400); do
        now=$(tm capture-pane -t g -p 2>/dev/null)
        if [[ -n $now && $now == "$last" && $now == *"$want"* ]]; then
            # The header's scan time differs from run to run.
            printf '%s\n' "$now" | sed -E '1s/[0-9]+\.[0-9]s( *)$/0.0s\1/'
            return
        fi
        last=$now
        sleep 0.05
    done
    printf '%s\n-- timed out waiting for "%s"\n' "$now" "$want"
}
browser_case() {
    local name=$1 want=$2
    shift 2
    sessions=$((sessions + 1))
    socket="qd-golden-$$-$sessions"
    tm -f /dev/null new-session -d -s g -x 80 -y 24 -c "$work" \
        "env -i PATH=/usr/bin:/bin TERM=xterm-256color TZ=UTC $program $*"
    tm set-option -g window-size manual >/dev/null
    settled "$want" >"$out/$name"
}
browser_key() {
    local name=$1 want=$2
    shift 2
    tm send-keys -t g "$@"
    settled "$want" >"$out/$name"
}
trap 'tm kill-server >/dev/null 2>&1; rm -rf "$work"' EXIT
browser_case browser-list "sparse.img" fx
browser_key browser-open-b "photo.JPG" Enter
browser_key browser-largest "index.js" t
browser_key browser-extensions ".JPG" e
browser_key browser-apparent ".JPG" a
browser_key browser-help "scroll  other: back" '?'
tm kill-server >/dev/null 2>&1
browser_case browser-apparent-list "sparse.img" --apparent-size --read-only fx
browser_key browser-open-a "small.txt" j j j Enter
browser_key browser-info "Information" i
tm kill-server >/dev/null 2>&1
browser_case browser-read-depth-1 "sparse.img" --read-depth 1 fx
browser_key browser-read-depth-1-info "Information" j i
tm kill-server >/dev/null 2>&1
