/*
 * Packs units as a 32-bit count followed by each unit's fixed fields, path length and path bytes.
 * Decoding reads the same fields in the same order, so both must change together.
 */
#include "work_message.hpp"

#include <cstring>

namespace {

template <typename T>
void put(std::vector<unsigned char>* out, T value) {
    unsigned char bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

template <typename T>
bool get(const unsigned char** p, const unsigned char* end, T* value) {
    // On failure neither *p nor *value changes.
    if (static_cast<size_t>(end - *p) < sizeof(T)) return false;
    memcpy(value, *p, sizeof(T));
    *p += sizeof(T);
    return true;
}

}  // namespace

void qd_work_encode(const std::vector<qd_unit>& units, std::vector<unsigned char>* out) {
    put<uint32_t>(out, static_cast<uint32_t>(units.size()));
    for (const qd_unit& u : units) {
        put<uint64_t>(out, u.id);
        put<int32_t>(out, u.depth);
        put<uint64_t>(out, u.listed_usage);
        put<uint32_t>(out, static_cast<uint32_t>(u.rel.size()));
        out->insert(out->end(), u.rel.begin(), u.rel.end());
    }
}

// Units decoded before a failure stay in `units`, so its content means nothing after false.
bool qd_work_decode(const unsigned char* data, size_t len, std::vector<qd_unit>* units) {
    const unsigned char* p = data;
    const unsigned char* end = data + len;
    uint32_t count = 0;
    if (!get(&p, end, &count)) return false;
    for (uint32_t i = 0; i < count; i++) {
        qd_unit u;
        uint32_t rel_len = 0;
        // The path length is checked against the bytes left before the path is copied.
        if (!get(&p, end, &u.id) || !get(&p, end, &u.depth) || !get(&p, end, &u.listed_usage) ||
            !get(&p, end, &rel_len) || static_cast<size_t>(end - p) < rel_len)
            return false;
        u.rel.assign(reinterpret_cast<const char*>(p), rel_len);
        p += rel_len;
        units->push_back(std::move(u));
    }
    // Bytes left after the last unit also make the message invalid.
    return p == end;
}
