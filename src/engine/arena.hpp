// Chunked bump allocator and the string store on top of it.
//
// An arena hands out 8-byte aligned blocks from large chunks and frees them
// all at once. Chunks never move, so every pointer into an arena stays valid
// until the arena is destroyed. Strings are addressed by a 32-bit position:
// the number of bytes handed out before them, counted over the chunks in list
// order. Positions are multiples of 8, so 0xFFFFFFFF never names a string and
// serves as the failure value of the store.
//
// No lock of its own: every allocation and store on one arena is serialised
// by the caller (during a scan, by the scan slot's mutex).
#pragma once

#include <cstdint>

struct qd_arena_chunk {
    qd_arena_chunk* next;  // null for the last chunk
    uint64_t capacity;     // data bytes in this chunk
    uint64_t used;         // data bytes handed out, from the start; a multiple of 8
    // `capacity` data bytes follow the header directly, in the same block.
};
static_assert(sizeof(qd_arena_chunk) % 8 == 0, "chunk data must start 8-aligned");

// A limit on the growth of arenas, shared by the arenas of one tree, so the
// tree stops with a clear error before it outgrows the memory the process
// may take. At the first new chunk the system's figure is read
// (qd_memory_headroom); the arenas may then take that much less a reserve of
// an eighth (at least 64 MiB) for the rest of the program, in new chunks. A
// chunk past that is refused, and the limit says why. Used under the same
// lock as its arenas.
struct qd_arena_limit {
    bool known;          // the figure has been read
    bool refused;        // a chunk was refused
    uint64_t figure;     // bytes the process could take when read
    uint64_t left;       // bytes new chunks may still take
    const char* source;  // what gave the figure: "MemAvailable", "memory.max", ...
    char text[128];      // once refused: "the tree would outgrow the memory available (...)"
};

struct qd_arena {
    qd_arena_chunk* head;     // first chunk; never null once the arena exists
    qd_arena_chunk* current;  // the chunk allocations are served from
    uint64_t chunk_size;      // data capacity of a regular chunk
    uint64_t total_capacity;  // sum of the capacities of all chunks
    uint64_t total_used;      // sum of aligned sizes handed out since creation or reset
    qd_arena_limit* limit;    // checked before every new chunk; null: none (the default)
};

constexpr int32_t QD_ARENA_NO_STRING = -1;

// A new arena with one empty chunk of `chunk_size` bytes, or null.
[[nodiscard]] qd_arena* qd_arena_create(uint64_t chunk_size);

// An 8-aligned block of at least `size` bytes, or null (the arena is then
// unchanged). Only the current chunk is tried; its remainder is abandoned when
// a request does not fit.
[[nodiscard]] void* qd_arena_alloc(qd_arena* arena, uint64_t size);

// Copies `len` bytes and a NUL into the arena; returns their position, or -1.
// Positions never wrap: past 4 GiB of string space the store fails.
[[nodiscard]] int32_t qd_arena_store_string(qd_arena* arena, const char* str, uint16_t len);

// A block of `size` bytes (a multiple of 8) for several strings that the
// caller lays out itself, each at an 8-aligned offset; `*pos` receives the
// block's position, so a string at offset k has position `*pos` + k. Null when
// the block cannot be had or a string in it could start past the last
// position; the arena is then unchanged.
[[nodiscard]] char* qd_arena_alloc_strings(qd_arena* arena, uint64_t size, uint32_t* pos);

// The NUL-terminated string at `pos`, or null when no string lies there.
[[nodiscard]] const char* qd_arena_get_string(const qd_arena* arena, uint32_t pos);

// Frees every chunk and the arena; null does nothing.
void qd_arena_destroy(qd_arena* arena);

// Empties every chunk without freeing any; null does nothing.
void qd_arena_reset(qd_arena* arena);

// Whether `bytes` more may be taken under the limit (reading the figure the
// first time); false, the limit marked refused with its text, when not.
[[nodiscard]] bool qd_arena_limit_admit(qd_arena_limit* limit, uint64_t bytes);

// Where a chunk's data begins.
inline unsigned char* qd_arena_chunk_data(qd_arena_chunk* chunk) { return reinterpret_cast<unsigned char*>(chunk + 1); }
