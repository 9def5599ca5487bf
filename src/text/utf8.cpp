/*
 * Decodes in three steps: the lead byte fixes the length and the smallest allowed value,
 * continuation bytes add six bits apiece, and a final range check rejects the rest.
 */
#include "text/utf8.hpp"

size_t qd_utf8_decode(const unsigned char* p, size_t len, int32_t* cp) {
    unsigned char b = p[0];
    if (b < 0x80) {
        *cp = b;
        return 1;
    }
    size_t n;
    int32_t value, min;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2, value = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3, value = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4, value = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len < n) return 0;
    for (size_t i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        value = (value << 6) | (p[i] & 0x3F);
    }
    // E0 80 80 reaches this check as 0, below 0x800, and fails.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *cp = value;
    return n;
}
