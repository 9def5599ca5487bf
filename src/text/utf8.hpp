// UTF-8 decoding: the one definition of a valid sequence for every layer
// that reads names as text (the treemap page's data, display widths, safe
// message text).
//
// The text layer sits beside the engine, below the formats, the browser and
// the program, and outside the shared object; it includes nothing above it.
// Names are bytes in no assumed encoding, so every caller decides what an
// invalid byte becomes. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes one UTF-8 sequence at `p` (`len` bytes left, at least 1) strictly:
// no overlong forms, no surrogates, nothing above U+10FFFF, no sequence cut
// short by the end. Returns its length (1 to 4) with the code point in
// `*cp`, or 0 when the byte at `p` does not begin a valid sequence.
[[nodiscard]] size_t qd_utf8_decode(const unsigned char* p, size_t len, int32_t* cp);
