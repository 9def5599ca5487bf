#!/usr/bin/env bash
# Builds the golden fixture in DIR (which must not exist): sparse files, hard
# links within and across folders, symbolic links of every kind, a folder the
# reports exclude, names with odd bytes, and fixed times, so every scan of it
# gives the same reports on the same file system.
set -euo pipefail
dir=$1
mkdir "$dir"
cd "$dir"
mkdir -p a b deep/1/2/3 empty links node_modules/pkg odd
# A sparse image: 1 MiB long, one 4 KiB block written.
head -c 4096 /dev/zero | tr '\0' 'S' >sparse.img
truncate -s 1048576 sparse.img
head -c 10000 /dev/zero | tr '\0' 'x' >a/x.bin
ln a/x.bin a/y.bin
ln a/x.bin b/z.bin
head -c 100 /dev/zero | tr '\0' 't' >a/small.txt
head -c 30000 /dev/zero | tr '\0' 'p' >b/photo.JPG
head -c 2500 /dev/zero | tr '\0' 'g' >b/archive.tar.gz
head -c 700 /dev/zero | tr '\0' 'n' >b/noext
head -c 50 /dev/zero | tr '\0' 'h' >b/.hidden
head -c 5000 /dev/zero | tr '\0' 'd' >deep/1/2/3/f.dat
head -c 20000 /dev/zero | tr '\0' 'j' >node_modules/pkg/index.js
ln -s ../a/x.bin links/to-file
ln -s ../b links/to-dir
ln -s nowhere links/dangling
head -c 300 /dev/zero | tr '\0' 'o' >$'odd/na\377me.txt'
head -c 400 /dev/zero | tr '\0' 'o' >$'odd/tab\tand "quote" \\ back'
head -c 500 /dev/zero | tr '\0' 'o' >$'odd/line\nbreak'
head -c 600 /dev/zero | tr '\0' 'o' >$'odd/\303\251t\303\251.TXT'
find . -exec touch -h -d '2024-01-02 03:04:05 UTC' {} +
