/*
 * Encodes and decodes the variable-length numbers in an entry's record, and turns an entry's marks
 * back into JSON literals; the functions keep no state.
 */
#include "formats/ncdu_source.hpp"

#include "engine/tree.hpp"

uint32_t qd_ncdu_put_varint(unsigned char* out, uint64_t value) {
    uint32_t n = 0;
    while (value >= 0x80) {
        // 300 becomes 0xAC 0x02: the cast keeps the low eight bits, and the set top bit says that
        // more follows.
        out[n++] = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<unsigned char>(value);
    return n;
}

const unsigned char* qd_ncdu_get_varint(const unsigned char* p, const unsigned char* end, uint64_t* value) {
    uint64_t v = 0;
    // Shifts run from 0 to 63, so ten bytes at most; without a final byte by then, *value stays
    // untouched.
    for (uint32_t shift = 0; p < end && shift < 64; shift += 7) {
        unsigned char c = *p++;
        v |= static_cast<uint64_t>(c & 0x7F) << shift;
        if (!(c & 0x80)) {
            *value = v;
            return p;
        }
    }
    return nullptr;
}

const char* qd_ncdu_mark_text(unsigned char slot, uint16_t marks) {
    switch (slot) {
        case QD_NCDU_SLOT_HLNKC: return marks & QD_MARK_HARD_LINK ? "true" : "false";
        case QD_NCDU_SLOT_NOTREG: return marks & QD_MARK_SYMLINK ? "true" : "false";
        case QD_NCDU_SLOT_READ_ERROR: return marks & QD_MARK_READ_ERROR ? "true" : "false";
        case QD_NCDU_SLOT_EXCLUDED:
            // With several marks set, the first one tested wins.
            if (marks & QD_MARK_EXCLUDED) return "\"pattern\"";
            if (marks & QD_MARK_OTHER_FS) return "\"otherfs\"";
            if (marks & QD_MARK_PSEUDO_FS) return "\"kernfs\"";
            return "false";
        default: return "";
    }
}
