// Allocation failure on demand, for tests only. A test program linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc routes every allocation that
// the library's objects make through the counters below. While armed, the
// k-th call (or, persistently, every call from the k-th on) fails as an
// exhausted heap would; unarmed, every call passes straight through.
#pragma once

#include <cstdint>

namespace qdt::alloc {

// Starts counting from 0; call number `fail_at` fails, and with `persistent`
// every later one as well. A `fail_at` of 0 only counts.
void arm(uint64_t fail_at, bool persistent);
void disarm();
// Calls counted since the last arm.
uint64_t calls();
// Calls made to fail since the last arm.
uint64_t failures();

}  // namespace qdt::alloc
