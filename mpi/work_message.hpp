// Units of work as the bytes of one message between ranks.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <string>
#include <vector>

#include "rank_walk.hpp"

// Appends the units to `out`.
void qd_work_encode(const std::vector<qd_unit>& units, std::vector<unsigned char>* out);

// The units in `len` bytes; false when the bytes are not a whole message.
[[nodiscard]] bool qd_work_decode(const unsigned char* data, size_t len, std::vector<qd_unit>* units);
