/*
 * Resizes malloc'd blocks by doubling and builds a growing byte buffer on top of that. Growth goes
 * through qd_array_reserve, which settles the new size before touching memory and stores the
 * pointer and capacity only once realloc has succeeded. The buffer calls use it with one-byte
 * items and count a terminator in, so the descriptor reader can end its text without growing
 * again.
 */
#include "engine/array.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The capacity that holds `need` items by doubling from `cap` (or `first`),
// or 0 when none fits: no object may be larger than PTRDIFF_MAX bytes, so a
// larger request fails here rather than in the allocator.
uint64_t grown_capacity(uint64_t cap, uint64_t need, size_t size, uint64_t first) {
    // Starting from at least 1 keeps the loop finite, since doubling 0 would stay 0. With `cap` 0,
    // `first` 64 and `need` 100 the result is 128.
    uint64_t n = cap ? cap : (first ? first : 1);
    while (n < need) {
        if (n > UINT64_MAX / 2) return 0;
        n *= 2;
    }
    if (size == 0 || n > static_cast<uint64_t>(PTRDIFF_MAX) / size) return 0;
    return n;
}

}  // namespace

bool qd_array_reserve(void** items, uint64_t* cap, uint64_t need, size_t size, uint64_t first) {
    if (need <= *cap) return true;
    uint64_t n = grown_capacity(*cap, need, size, first);
    if (n == 0) return false;
    void* grown = realloc(*items, static_cast<size_t>(n) * size);
    if (!grown) return false;
    *items = grown;
    *cap = n;
    return true;
}

bool qd_array_reserve_zeroed(void** items, uint64_t* cap, uint64_t need, size_t size, uint64_t first) {
    uint64_t old = *cap;
    if (!qd_array_reserve(items, cap, need, size, first)) return false;
    // realloc leaves the added part undefined. Growing from 64 to 128 items of 8 bytes clears 512
    // bytes from offset 512.
    if (*cap > old) memset(static_cast<char*>(*items) + old * size, 0, static_cast<size_t>(*cap - old) * size);
    return true;
}

void qd_array_shrink(void** items, uint64_t* cap, uint64_t count, size_t size) {
    if (count == 0) {
        free(*items);
        *items = nullptr;
        *cap = 0;
        return;
    }
    if (count >= *cap) return;
    void* kept = realloc(*items, static_cast<size_t>(count) * size);
    if (!kept) return;
    *items = kept;
    *cap = count;
}

bool qd_bytes_reserve(qd_bytes* b, uint64_t extra, uint64_t first) {
    if (extra > UINT64_MAX - 1 - b->len) return false;
    void* raw = b->data;
    if (!qd_array_reserve(&raw, &b->cap, b->len + extra + 1, 1, first)) return false;
    b->data = static_cast<char*>(raw);
    return true;
}

char* qd_bytes_read_fd(int fd, uint64_t limit, uint64_t* len) {
    qd_bytes b = {};
    int err = 0;
    for (;;) {
        if (b.len > limit) {
            err = EFBIG;
            break;
        }
        if (!qd_bytes_reserve(&b, 1)) {
            err = ENOMEM;
            break;
        }
        uint64_t room = b.cap - 1 - b.len;
        // With `limit` 10 and 4 bytes read, at most 7 more are asked for; an 11th byte makes the
        // next pass stop with EFBIG.
        if (room > limit - b.len + 1) room = limit - b.len + 1;  // one past the limit shows it passed
        ssize_t n = read(fd, b.data + b.len, static_cast<size_t>(room));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        b.len += static_cast<uint64_t>(n);
    }
    if (err) {
        // The error was kept in `err` because later calls such as free may change errno.
        free(b.data);
        errno = err;
        return nullptr;
    }
    b.data[b.len] = '\0';
    if (len) *len = b.len;
    return b.data;
}
