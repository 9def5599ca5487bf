#include "engine/arena.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/platform.hpp"

namespace {

constexpr uint64_t ALIGNMENT = 8;
// The largest position a string may start at: the last multiple of 8 below
// the failure value 0xFFFFFFFF.
constexpr uint64_t LAST_POSITION = 0xFFFFFFF8u;

// Rounds up to a multiple of 8; false when that would overflow.
bool align_size(uint64_t size, uint64_t* aligned) {
    if (size > UINT64_MAX - (ALIGNMENT - 1)) return false;
    *aligned = (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    return true;
}

qd_arena_chunk* new_chunk(uint64_t capacity) {
    if (capacity > SIZE_MAX - sizeof(qd_arena_chunk)) return nullptr;
    // The data is left untouched: pages of a large chunk that are never used
    // are never faulted in.
    auto* chunk = static_cast<qd_arena_chunk*>(malloc(sizeof(qd_arena_chunk) + capacity));
    if (!chunk) return nullptr;
    chunk->next = nullptr;
    chunk->capacity = capacity;
    chunk->used = 0;
    return chunk;
}

void free_chunks(qd_arena_chunk* chunk) {
    while (chunk) {
        qd_arena_chunk* next = chunk->next;
        free(chunk);
        chunk = next;
    }
}

// After a reset, growth first reuses the chunks that followed `current`, as
// long as the request fits into the next one; a chunk too small for it is
// released with everything behind it, so the list and `total_capacity` always
// agree.
qd_arena_chunk* next_chunk_for(qd_arena* arena, uint64_t aligned) {
    qd_arena_chunk* next = arena->current->next;
    if (next && next->capacity >= aligned) return next;
    if (next) {
        for (qd_arena_chunk* c = next; c; c = c->next) arena->total_capacity -= c->capacity;
        free_chunks(next);
        arena->current->next = nullptr;
    }
    uint64_t capacity = aligned > arena->chunk_size ? aligned : arena->chunk_size;
    if (arena->limit && !qd_arena_limit_admit(arena->limit, capacity)) return nullptr;
    qd_arena_chunk* chunk = new_chunk(capacity);
    if (!chunk) return nullptr;
    arena->current->next = chunk;
    arena->total_capacity += capacity;
    return chunk;
}

}  // namespace

qd_arena* qd_arena_create(uint64_t chunk_size) {
    auto* arena = static_cast<qd_arena*>(malloc(sizeof(qd_arena)));
    if (!arena) return nullptr;
    qd_arena_chunk* chunk = new_chunk(chunk_size);
    if (!chunk) {
        free(arena);
        return nullptr;
    }
    arena->head = chunk;
    arena->current = chunk;
    arena->chunk_size = chunk_size;
    arena->total_capacity = chunk_size;
    arena->total_used = 0;
    arena->limit = nullptr;
    return arena;
}

bool qd_arena_limit_admit(qd_arena_limit* limit, uint64_t bytes) {
    constexpr uint64_t MIN_RESERVE = uint64_t{64} << 20;
    if (!limit->known) {
        limit->known = true;
        if (qd_memory_headroom(&limit->figure, &limit->source)) {
            uint64_t reserve = limit->figure / 8 > MIN_RESERVE ? limit->figure / 8 : MIN_RESERVE;
            limit->left = limit->figure > reserve ? limit->figure - reserve : 0;
        } else {
            limit->left = UINT64_MAX;  // nothing known: the allocator decides
        }
    }
    if (bytes <= limit->left) {
        limit->left -= bytes;
        return true;
    }
    limit->refused = true;
    double mib = static_cast<double>(limit->figure) / (1024.0 * 1024.0);
    if (mib >= 1024.0)
        snprintf(limit->text, sizeof limit->text, "the tree would outgrow the memory available (%s: %.1f GiB)",
                 limit->source, mib / 1024.0);
    else
        snprintf(limit->text, sizeof limit->text, "the tree would outgrow the memory available (%s: %.0f MiB)",
                 limit->source, mib);
    return false;
}

void* qd_arena_alloc(qd_arena* arena, uint64_t size) {
    uint64_t aligned;
    if (!arena || !align_size(size, &aligned)) return nullptr;
    qd_arena_chunk* cur = arena->current;
    if (aligned <= cur->capacity - cur->used) {
        void* block = qd_arena_chunk_data(cur) + cur->used;
        cur->used += aligned;
        arena->total_used += aligned;
        return block;
    }
    qd_arena_chunk* chunk = next_chunk_for(arena, aligned);
    if (!chunk) return nullptr;
    chunk->used = aligned;
    arena->current = chunk;
    arena->total_used += aligned;
    return qd_arena_chunk_data(chunk);
}

int32_t qd_arena_store_string(qd_arena* arena, const char* str, uint16_t len) {
    if (!arena || (!str && len > 0)) return QD_ARENA_NO_STRING;
    uint64_t pos = 0;
    for (qd_arena_chunk* c = arena->head; c != arena->current; c = c->next) pos += c->used;
    pos += arena->current->used;
    // A string that would start a new chunk starts at the same position.
    if (pos > LAST_POSITION) return QD_ARENA_NO_STRING;
    auto* block = static_cast<char*>(qd_arena_alloc(arena, uint64_t{len} + 1));
    if (!block) return QD_ARENA_NO_STRING;
    if (len > 0) memcpy(block, str, len);
    block[len] = '\0';
    return static_cast<int32_t>(static_cast<uint32_t>(pos));
}

char* qd_arena_alloc_strings(qd_arena* arena, uint64_t size, uint32_t* pos) {
    if (!arena || size == 0 || size % ALIGNMENT != 0) return nullptr;
    uint64_t start = 0;
    for (qd_arena_chunk* c = arena->head; c != arena->current; c = c->next) start += c->used;
    start += arena->current->used;
    // The last string of the block starts at most 8 bytes before its end.
    if (start + size - ALIGNMENT > LAST_POSITION) return nullptr;
    auto* block = static_cast<char*>(qd_arena_alloc(arena, size));
    if (!block) return nullptr;
    *pos = static_cast<uint32_t>(start);
    return block;
}

const char* qd_arena_get_string(const qd_arena* arena, uint32_t pos) {
    // The failure value never names a string. Once more than 4 GiB have been
    // handed out it would fall inside the last string below the limit, and an
    // entry whose name failed to be stored would read that string's tail.
    if (!arena || pos == static_cast<uint32_t>(QD_ARENA_NO_STRING)) return nullptr;
    uint64_t base = 0;
    for (qd_arena_chunk* c = arena->head; c; c = c->next) {
        if (pos < base + c->used) return reinterpret_cast<const char*>(qd_arena_chunk_data(c)) + (pos - base);
        base += c->used;
        if (c == arena->current) break;  // chunks behind a reset's current hold nothing
    }
    return nullptr;
}

void qd_arena_destroy(qd_arena* arena) {
    if (!arena) return;
    free_chunks(arena->head);
    free(arena);
}

void qd_arena_reset(qd_arena* arena) {
    if (!arena) return;
    for (qd_arena_chunk* c = arena->head; c; c = c->next) c->used = 0;
    arena->current = arena->head;
    arena->total_used = 0;
}
