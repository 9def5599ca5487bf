// What an import of one export file keeps so that the export can be written
// back as it came: the file's own header, key order, spacing and the values
// the tree has no place for (a directory's own apparent size, devices, times,
// owners, modes, unknown keys), beside the entries the tree holds.
//
// The file is cut at every value of every info object. What lies between two
// values (keys, punctuation, brackets, white space, the metadata) is literal
// text; the values are slots. An entry's layout is the text from the end of
// the previous entry's last value to the end of its own last value, with one
// code byte per value; layouts repeat, so each distinct one is kept once and
// an entry's record is the number of its layout and the text of the values
// the tree cannot give back (raw values). The text after the last value is
// the tail. Values the tree holds (names, a file's apparent size, disk usage,
// inodes, link counts and the marks) are written from the tree; each is a
// slot only where the tree writes back the very bytes the file held, and a
// raw value otherwise.
//
// Everything lives in the result's `source_arena` and goes with the result.
// Written by the one import thread, read by the exporter once the import is done.
#pragma once

#include <cstdint>

#include "engine/json.hpp"

// The escaping of names this program writes, which the source must match for
// a name to be written from the tree.
constexpr uint32_t QD_NCDU_NAME_ESCAPING = QD_JSON_ESCAPE_DEL;

// Code bytes of a layout. JSON text outside strings holds no byte below 0x20
// but white space, and strings hold none raw, so these never stand for text.
constexpr unsigned char QD_NCDU_SLOT_NAME = 1;        // the entry's name, escaped as this program escapes names
constexpr unsigned char QD_NCDU_SLOT_ASIZE = 2;       // a file's apparent size
constexpr unsigned char QD_NCDU_SLOT_DSIZE = 3;       // the entry's own disk usage
constexpr unsigned char QD_NCDU_SLOT_INO = 4;         // the inode of a file with several links
constexpr unsigned char QD_NCDU_SLOT_NLINK = 5;       // its link count as the file gave it
constexpr unsigned char QD_NCDU_SLOT_HLNKC = 6;       // true or false: marked as a file with several links
constexpr unsigned char QD_NCDU_SLOT_NOTREG = 7;      // true or false: kept as a symbolic link
constexpr unsigned char QD_NCDU_SLOT_READ_ERROR = 8;  // true or false: marked unreadable
constexpr unsigned char QD_NCDU_SLOT_EXCLUDED = 11;   // why the entry was not entered, or false
constexpr unsigned char QD_NCDU_SLOT_RAW = 12;        // the next raw value of the record

// Whether a byte of a layout is a code rather than text.
[[nodiscard]] constexpr bool qd_ncdu_is_slot(unsigned char c) {
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

struct qd_ncdu_layout {
    const unsigned char* text;
    uint32_t len;
};

// A run of records; `used` bytes of records follow the header.
struct qd_ncdu_block {
    qd_ncdu_block* next;
    uint64_t used;
};

struct qd_ncdu_source {
    uint64_t entry_count;  // records, one per entry in the order the entry arena holds them
    const qd_ncdu_layout* layouts;
    uint64_t layout_count;
    const qd_ncdu_block* first;  // null when there are no records
    const unsigned char* tail;
    uint64_t tail_len;
};

// Where a block's records begin.
[[nodiscard]] inline const unsigned char* qd_ncdu_block_data(const qd_ncdu_block* b) {
    return reinterpret_cast<const unsigned char*>(b + 1);
}

// A record's numbers are LEB128: seven bits a byte, low bits first. Writes at
// most 10 bytes; returns how many.
uint32_t qd_ncdu_put_varint(unsigned char* out, uint64_t value);
// Reads one from `p`, not past `end`; null when it does not fit.
[[nodiscard]] const unsigned char* qd_ncdu_get_varint(const unsigned char* p, const unsigned char* end,
                                                      uint64_t* value);

// A raw value in a record: a number written as plain unsigned decimal below
// 2^63 is kept as (value << 1); any other text as (length << 1 | 1) and its
// bytes.

// The text that a slot of marks (hlnkc, notreg, read_error, excluded) writes
// for an entry with `marks`.
[[nodiscard]] const char* qd_ncdu_mark_text(unsigned char slot, uint16_t marks);

// Whether `n` bytes are an unsigned decimal number as this program writes
// one: digits only, no leading zero but in "0".
[[nodiscard]] inline bool qd_ncdu_is_plain_number(const unsigned char* text, uint64_t n) {
    if (n == 0 || n > 20 || (n > 1 && text[0] == '0')) return false;
    for (uint64_t i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}
