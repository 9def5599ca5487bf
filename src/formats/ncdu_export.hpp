// Writing a finished scan in ncdu's JSON export format, version 1.2, which
// ncdu and gdu load with -f.
//
// The document is [1,2,{metadata},ROOT] where a directory is an array whose
// first element is its own info object, followed by one element per child,
// and a file is its info object {"name":...,"asize":N,"dsize":N}. A
// directory's info carries its own allocated bytes ("dsize") and no apparent
// size, so the totals a reader adds up equal the scan's. A file with several
// links carries "ino", "hlnkc" and "nlink", so readers count it once;
// directories not read carry "read_error", or "excluded" with "otherfs" or
// "kernfs"; excluded entries are written as ncdu writes them, a name and
// "excluded":"pattern". Names are written as the bytes they are, escaped as
// the JSON reports escape them, and DEL as well, which ncdu refuses raw; the
// root is named by the scan path as given.
//
// A tree imported from one file that kept its source (formats/ncdu_source:
// one with a timestamp)
// is written back as that file came, byte for byte: its header, key order,
// spacing, line ends and the values the tree has no place for, with the
// values the tree holds written from the tree. Every other tree (a scan,
// several files read into one) is written in the form above.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/tree.hpp"

// Writes the whole tree of `result` to `out`, stamped with `progver` and
// `timestamp` (seconds since the epoch) unless it is written as its file came. False when the result has no root or
// the stream reports a write error.
[[nodiscard]] bool ncdu_write_export(FILE* out, const qd_scan_result* result, const char* progver, uint64_t timestamp);
