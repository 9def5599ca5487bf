// Writing a finished scan in ncdu's JSON export format, version 1.2, which
// ncdu and gdu load with -f.
//
// The document is [1,2,{metadata},ROOT] where a directory is an array whose
// first element is its own info object, followed by one element per child,
// and a file is its info object {"name":...,"asize":N}. Only apparent sizes
// are known to a scan, so no disk usage ("dsize") is written; a directory's
// info carries no size of its own, so the totals the readers add up equal the
// scan's. Names are written as the bytes they are, escaped as the JSON
// reports escape them, and DEL as well, which ncdu refuses raw; the root is
// named by the scan path as given.
#pragma once

#include <cstdint>
#include <cstdio>

#include "tree.hpp"

// Writes the whole tree of `result` to `out`, stamped with `progver` and
// `timestamp` (seconds since the epoch). False when the result has no root or
// the stream reports a write error.
[[nodiscard]] bool ncdu_write_export(FILE* out, const qd_scan_result* result, const char* progver, uint64_t timestamp);
