// Growable arrays: with the arena, the only code that resizes memory.
//
// An array is a malloc'd block `items` with room for `cap` items of `size`
// bytes; the caller keeps its own count. Growth doubles from a first
// capacity until the array holds what is needed; the size arithmetic is
// checked before every allocation, and a failure leaves the array and its
// capacity exactly as they were, so the caller can still free or use them.
// No locks: an array belongs to one thread at a time, as its owner decides.
// Any layer may use it (engine, formats, disk, browser, program).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t QD_ARRAY_FIRST_CAP = 64;

// Grows `*items` (null or malloc'd, `*cap` items of `size` bytes) until it
// holds `need` items, by doubling from `*cap`, or from `first` while the
// capacity is 0. True when it holds them; false (nothing changed) when the
// size would overflow or memory ran out.
[[nodiscard]] bool qd_array_reserve(void** items, uint64_t* cap, uint64_t need, size_t size,
                                    uint64_t first = QD_ARRAY_FIRST_CAP);

// The same, with every item past the old capacity set to zero bytes.
[[nodiscard]] bool qd_array_reserve_zeroed(void** items, uint64_t* cap, uint64_t need, size_t size,
                                           uint64_t first = QD_ARRAY_FIRST_CAP);

// Gives back the room past `count` items where the allocator can; the array
// stays valid (and `*cap` unchanged) where it cannot. A count of 0 frees the
// array and leaves it null.
void qd_array_shrink(void** items, uint64_t* cap, uint64_t count, size_t size);

// Typed forms of the calls above, for arrays of T with a 64-bit capacity.
template <typename T>
[[nodiscard]] inline bool qd_array_grow(T** items, uint64_t* cap, uint64_t need, uint64_t first = QD_ARRAY_FIRST_CAP) {
    void* raw = *items;
    if (!qd_array_reserve(&raw, cap, need, sizeof(T), first)) return false;
    *items = static_cast<T*>(raw);
    return true;
}

template <typename T>
[[nodiscard]] inline bool qd_array_grow_zeroed(T** items, uint64_t* cap, uint64_t need,
                                               uint64_t first = QD_ARRAY_FIRST_CAP) {
    void* raw = *items;
    if (!qd_array_reserve_zeroed(&raw, cap, need, sizeof(T), first)) return false;
    *items = static_cast<T*>(raw);
    return true;
}

// Appends one item, growing the array first; false (nothing appended) when it
// cannot grow.
template <typename T>
[[nodiscard]] inline bool qd_array_push(T** items, uint64_t* count, uint64_t* cap, const T& item) {
    if (*count == UINT64_MAX || !qd_array_grow(items, cap, *count + 1)) return false;
    (*items)[(*count)++] = item;
    return true;
}

// A byte buffer: `data` is null or malloc'd with room for `cap` bytes. Used
// for texts that grow (paths, files read whole, documents).
struct qd_bytes {
    char* data;
    uint64_t len;
    uint64_t cap;
};

// Makes room for `extra` more bytes past `len` plus one for a terminator;
// false (nothing changed) when the size would overflow or memory ran out.
[[nodiscard]] bool qd_bytes_reserve(qd_bytes* b, uint64_t extra, uint64_t first = 4096);

// Reads the whole of descriptor `fd` (from its current offset, EINTR
// retried) into a NUL-terminated malloc'd text of `*len` bytes that the
// caller frees. Null with errno set when reading fails (the error), memory
// runs out (ENOMEM) or the content would pass `limit` bytes (EFBIG).
[[nodiscard]] char* qd_bytes_read_fd(int fd, uint64_t limit, uint64_t* len);
