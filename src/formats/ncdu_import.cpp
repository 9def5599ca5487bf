#include "formats/ncdu_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"
#include "engine/platform.hpp"
#include "engine/usage.hpp"
#include "formats/codecs.hpp"
#include "formats/ncdu_source.hpp"

// A hand-written reader rather than a general JSON parser: names must be
// bounded while they are read (a 10 GB string may not be gathered first),
// sizes must be exact unsigned 64-bit integers with overflow caught, raw
// bytes that are not UTF-8 must pass, and every error must say where it is
// and what was expected there. The grammar is small enough that one pass
// over the bytes with a handful of states does all of it.

namespace {

constexpr size_t TEXT_BUF_SIZE = 1 << 20;  // decoded text handed to the parser
constexpr size_t RAW_BUF_SIZE = 1 << 18;   // compressed bytes from the file
constexpr uint32_t KEY_CAP = 16;           // longer keys are unknown ones
constexpr int32_t MAX_VALUE_DEPTH = 1024;  // nesting inside a skipped value
constexpr int END_OF_TEXT = -1;
// The most text one entry's layout, its values or the tail may gather while
// the file's source is recorded; a file with more between two entries is
// written back in this program's own form instead.
constexpr uint64_t MAX_SPILL = 16 << 20;

enum source_kind { SOURCE_MEMORY, SOURCE_PLAIN, SOURCE_GZIP, SOURCE_ZSTD };

struct reader {
    const unsigned char* p;      // next byte of text
    const unsigned char* end;    // end of the text in the buffer
    const unsigned char* start;  // start of the buffer's text
    uint64_t base;               // text offset of `start`
    uint64_t line;               // 1-based line of `p`
    uint64_t line_start;         // text offset of that line's first byte
    source_kind kind;
    int fd;
    unsigned char* text;  // TEXT_BUF_SIZE bytes, except for plain memory
    // Compressed input: from the file through `raw`, or straight from memory.
    const unsigned char* in;
    size_t in_len;
    bool in_done;  // no more compressed bytes will come
    unsigned char* raw;
    const qd_gzip_calls* gz;  // loaded with the first gzip input
    z_stream z;
    bool z_ready;
    bool z_member_done;       // the last gzip member ended exactly at the end of the input
    const qd_zstd_calls* zs;  // loaded with the first zstd input
    ZSTD_DCtx* zstd;
    size_t zstd_pending;  // ZSTD_decompressStream's hint: 0 once a frame ended
    bool finished;        // no more text
    int io_error;         // errno of a failed read
    const char* damage;   // why the compressed data could not be decoded
    // While the file's source is recorded (ncdu_source), the text from `mark`
    // to `p` is not yet stored; when the block is left it goes to `spill`.
    const unsigned char* mark;
    qd_bytes* spill;    // null: not recording
    bool spill_failed;  // memory ran out for it: recording stops
};

struct dev_level {
    const qd_entry* dir;  // the directory that set the device
    uint64_t dev;
};

// A value of the info object being read, as the file wrote it.
struct pending_value {
    uint8_t key;   // info_key
    uint8_t code;  // its slot, or QD_NCDU_SLOT_RAW
    uint64_t at;   // its text in `recorder::text`
    uint64_t len;
};

// The file's source as it is read (see ncdu_source): the text since the
// previous entry's last value with the places of this entry's values, the
// distinct layouts, and the records, which go to the result's own arena.
struct recorder {
    bool on;
    qd_arena* arena;
    qd_arena_limit* limit;  // the tree's, which the source's chunks count against
    qd_bytes text;
    qd_bytes layout;  // the entry's layout, put together from `text`
    qd_bytes record;
    pending_value* pending;
    uint64_t pending_count;
    uint64_t pending_cap;
    qd_ncdu_layout* layouts;
    uint64_t layout_count;
    uint64_t layout_cap;
    uint64_t layout_bytes;
    uint64_t last_layout;  // the previous entry's, which the next one most often repeats
    uint32_t* table;       // layout number + 1 by hash; 0: free
    uint64_t table_cap;
    qd_ncdu_block* first;
    qd_ncdu_block* last;
    uint64_t last_cap;
    uint64_t entries;
    json_builder name_text;  // a name as this program writes it
};

struct parser {
    reader r;
    recorder rec;
    qd_scan_result* result;
    uint64_t dev_salt;
    qd_import_error* err;
    qd_import_info* info;
    char* name;  // QD_MAX_NAME_LEN bytes and a NUL
    uint32_t name_len;
    dev_level* devs;  // devices of the open directories where they change
    uint64_t dev_count;
    uint64_t dev_cap;
};

bool spill_bytes(qd_bytes* to, const unsigned char* from, const unsigned char* end) {
    auto n = static_cast<uint64_t>(end - from);
    if (n == 0) return true;
    if (n >= to->cap - to->len && !qd_bytes_reserve(to, n)) return false;
    memcpy(to->data + to->len, from, n);
    to->len += n;
    return true;
}

bool spill_capped(qd_bytes* to, const unsigned char* from, const unsigned char* end) {
    return to->len <= MAX_SPILL && static_cast<uint64_t>(end - from) <= MAX_SPILL - to->len &&
           spill_bytes(to, from, end);
}

uint64_t offset_of(const reader* r) { return r->base + static_cast<uint64_t>(r->p - r->start); }

// Reads compressed bytes from the file into `raw`; false at the end or on error.
bool fill_input(reader* r) {
    if (r->in_done) return false;
    for (;;) {
        ssize_t n = read(r->fd, r->raw, RAW_BUF_SIZE);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) r->io_error = errno;
        if (n <= 0) {
            r->in_done = true;
            return false;
        }
        r->in = r->raw;
        r->in_len = static_cast<size_t>(n);
        return true;
    }
}

size_t inflate_some(reader* r) {
    for (;;) {
        if (r->in_len == 0 && !fill_input(r)) {
            if (!r->z_member_done && !r->io_error) r->damage = "expected the gzip data to continue";
            return 0;
        }
        r->z_member_done = false;
        r->z.next_in = const_cast<Bytef*>(r->in);
        r->z.avail_in = static_cast<uInt>(r->in_len < (1u << 30) ? r->in_len : (1u << 30));
        r->z.next_out = r->text;
        r->z.avail_out = static_cast<uInt>(TEXT_BUF_SIZE);
        int rc = r->gz->inflate(&r->z, Z_NO_FLUSH);
        size_t produced = TEXT_BUF_SIZE - r->z.avail_out;
        size_t used = static_cast<size_t>(r->z.next_in - r->in);
        r->in += used;
        r->in_len -= used;
        if (rc == Z_STREAM_END) {
            // Concatenated members read as one text.
            r->gz->inflate_reset(&r->z);
            r->z_member_done = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            r->damage = "expected intact gzip data";
            return 0;
        }
        if (produced > 0) return produced;
    }
}

size_t zstd_some(reader* r) {
    for (;;) {
        if (r->in_len == 0 && !fill_input(r)) {
            if (r->zstd_pending != 0 && !r->io_error) r->damage = "expected the zstd data to continue";
            return 0;
        }
        ZSTD_inBuffer in = {r->in, r->in_len, 0};
        ZSTD_outBuffer out = {r->text, TEXT_BUF_SIZE, 0};
        size_t rc = r->zs->decompress_stream(r->zstd, &out, &in);
        r->in += in.pos;
        r->in_len -= in.pos;
        if (r->zs->is_error(rc)) {
            r->damage = "expected intact zstd data";
            return 0;
        }
        r->zstd_pending = rc;
        if (out.pos > 0) return out.pos;
    }
}

// Moves to the next block of text; false at its end.
bool refill(reader* r) {
    if (r->finished) return false;
    if (r->spill && !spill_capped(r->spill, r->mark, r->end)) {
        r->spill_failed = true;
        r->spill = nullptr;
    }
    r->base += static_cast<uint64_t>(r->end - r->start);
    size_t n = 0;
    switch (r->kind) {
        case SOURCE_MEMORY: break;
        case SOURCE_PLAIN:
            for (;;) {
                ssize_t got = read(r->fd, r->text, TEXT_BUF_SIZE);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) r->io_error = errno;
                n = got > 0 ? static_cast<size_t>(got) : 0;
                break;
            }
            break;
        case SOURCE_GZIP: n = inflate_some(r); break;
        case SOURCE_ZSTD: n = zstd_some(r); break;
    }
    r->start = r->p = r->mark = r->text;
    r->end = r->text + n;
    if (n == 0) r->finished = true;
    return n > 0;
}

inline int peek(reader* r) {
    if (r->p == r->end && !refill(r)) return END_OF_TEXT;
    return *r->p;
}

// Skips white space, counting lines; the next byte, or END_OF_TEXT.
inline int skip_ws(reader* r) {
    for (;;) {
        while (r->p < r->end) {
            unsigned char c = *r->p;
            if (c == '\n') {
                r->line++;
                r->line_start = offset_of(r) + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return c;
            }
            r->p++;
        }
        if (!refill(r)) return END_OF_TEXT;
    }
}

void set_error(qd_import_error* err, uint64_t line, uint64_t column, const char* what, const char* tail) {
    err->line = line;
    err->column = column;
    snprintf(err->what, sizeof err->what, "%s%s", what, tail);
}

// Records the error at the current place; always false. A failed read or
// damaged compressed data explains a stop better than the grammar would.
bool fail(parser* ps, const char* what) {
    reader* r = &ps->r;
    if (r->io_error) {
        set_error(ps->err, 0, 0, strerror(r->io_error), "");
        return false;
    }
    uint64_t col = offset_of(r) - r->line_start + 1;
    if (r->damage) {
        set_error(ps->err, r->line, col, r->damage, "");
        return false;
    }
    bool at_end = r->p == r->end && r->finished;
    set_error(ps->err, r->line, col, what, at_end ? ", but the file ends here" : "");
    return false;
}

bool fail_memory(parser* ps) {
    const qd_arena_limit* limit = &ps->result->memory;
    set_error(ps->err, 0, 0, limit->refused ? limit->text : "out of memory", "");
    return false;
}

// Consumes `c` after optional white space, or fails with `what`.
bool expect(parser* ps, int c, const char* what) {
    if (skip_ws(&ps->r) != c) return fail(ps, what);
    ps->r.p++;
    return true;
}

int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(parser* ps, uint32_t* value) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        int d = hex_value(peek(&ps->r));
        if (d < 0) return fail(ps, "expected four hexadecimal digits after \\u");
        v = v << 4 | static_cast<uint32_t>(d);
        ps->r.p++;
    }
    *value = v;
    return true;
}

// Where the bytes of a string go.
struct string_sink {
    char* buf;         // null: the string is only checked and skipped
    uint32_t cap;      // bytes `buf` may receive
    uint32_t len;      // bytes received
    bool overflow_ok;  // longer strings are cut (keys) rather than refused
    bool overflowed;
    const char* too_long;  // the error for a string over `cap`
};

bool sink_put(parser* ps, string_sink* s, const unsigned char* bytes, size_t n) {
    if (!s->buf || n == 0) return true;
    if (n > s->cap - s->len) {
        if (!s->overflow_ok) return fail(ps, s->too_long);
        s->overflowed = true;
        n = s->cap - s->len;
    }
    memcpy(s->buf + s->len, bytes, n);
    s->len += static_cast<uint32_t>(n);
    return true;
}

// Reads the escape after a backslash into `out`; its length in `*n`.
bool read_escape(parser* ps, unsigned char out[4], size_t* n) {
    reader* r = &ps->r;
    int c = peek(r);
    if (c == END_OF_TEXT) return fail(ps, "expected an escape after the backslash");
    r->p++;
    *n = 1;
    switch (c) {
        case '"':
        case '\\':
        case '/': out[0] = static_cast<unsigned char>(c); return true;
        case 'b': out[0] = '\b'; return true;
        case 'f': out[0] = '\f'; return true;
        case 'n': out[0] = '\n'; return true;
        case 'r': out[0] = '\r'; return true;
        case 't': out[0] = '\t'; return true;
        case 'u': break;
        default: r->p--; return fail(ps, "expected an escape such as \\n or \\u00e9 after the backslash");
    }
    uint32_t cp = 0;
    if (!read_hex4(ps, &cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(ps, "expected a high surrogate before this low surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        if (peek(r) != '\\') return fail(ps, "expected a low surrogate \\uDC00-\\uDFFF after a high one");
        r->p++;
        if (peek(r) != 'u') return fail(ps, "expected a low surrogate \\uDC00-\\uDFFF after a high one");
        r->p++;
        if (!read_hex4(ps, &low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail(ps, "expected a low surrogate \\uDC00-\\uDFFF after a high one");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp == 0) return fail(ps, "expected no NUL byte (\\u0000) in a string");
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
    } else if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        *n = 2;
    } else if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
        out[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        *n = 3;
    } else {
        out[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
        out[1] = static_cast<unsigned char>(0x80 | (cp >> 12 & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        *n = 4;
    }
    return true;
}

// The end of the run of bytes from `p` that a string holds as they are: up
// to a quotation mark, a backslash or a control byte, sixteen at a time.
const unsigned char* plain_run_end(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x1F);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                    _mm_cmpeq_epi8(_mm_min_epu8(v, space), v));
        int mask = _mm_movemask_epi8(stop);
        if (mask) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\' && *p >= 0x20) p++;
    return p;
}

// Reads a string whose opening quotation mark is the next byte.
bool read_string(parser* ps, string_sink* s) {
    reader* r = &ps->r;
    r->p++;
    for (;;) {
        if (r->p == r->end && !refill(r)) return fail(ps, "expected '\"' closing the string");
        const unsigned char* run = r->p;
        const unsigned char* q = plain_run_end(run, r->end);
        size_t n = static_cast<size_t>(q - run);
        // An error points at the first byte beyond the limit.
        if (s->buf && !s->overflow_ok && n > s->cap - s->len) r->p = run + (s->cap - s->len);
        if (n && !sink_put(ps, s, run, n)) return false;
        r->p = q;
        if (q == r->end) continue;
        if (*q == '"') {
            r->p++;
            return true;
        }
        if (*q < 0x20) return fail(ps, "expected control bytes in a string to be escaped");
        r->p++;
        unsigned char bytes[4];
        size_t escaped = 0;
        if (!read_escape(ps, bytes, &escaped) || !sink_put(ps, s, bytes, escaped)) return false;
    }
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// An unsigned decimal integer at the next non-blank byte.
bool read_u64(parser* ps, uint64_t* value, const char* what) {
    reader* r = &ps->r;
    if (!is_digit(skip_ws(r))) return fail(ps, what);
    uint64_t v = 0;
    int c;
    while (is_digit(c = peek(r))) {
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return fail(ps, "expected a number of at most 18446744073709551615");
        v = v * 10 + d;
        r->p++;
    }
    if (c == '.' || c == 'e' || c == 'E') return fail(ps, "expected a whole number");
    *value = v;
    return true;
}

bool read_literal(parser* ps, const char* word) {
    for (const char* w = word; *w; w++) {
        if (peek(&ps->r) != *w) return fail(ps, "expected a value");
        ps->r.p++;
    }
    return true;
}

bool read_bool(parser* ps, bool* value) {
    int c = skip_ws(&ps->r);
    if (c == 't') {
        *value = true;
        return read_literal(ps, "true");
    }
    if (c == 'f') {
        *value = false;
        return read_literal(ps, "false");
    }
    return fail(ps, "expected true or false");
}

// Any JSON number, checked loosely and thrown away.
bool skip_number(parser* ps) {
    reader* r = &ps->r;
    if (peek(r) == '-') r->p++;
    if (!is_digit(peek(r))) return fail(ps, "expected a digit");
    int c;
    while (is_digit(c = peek(r)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') r->p++;
    return true;
}

bool skip_key_and_colon(parser* ps) {
    if (skip_ws(&ps->r) != '"') return fail(ps, "expected a key in quotation marks");
    string_sink none = {};
    if (!read_string(ps, &none)) return false;
    return expect(ps, ':', "expected ':' after the key");
}

// Skips one value of any kind without recursion; nesting inside it is bounded.
bool skip_value(parser* ps) {
    reader* r = &ps->r;
    bool is_object[MAX_VALUE_DEPTH];
    int32_t depth = 0;
    for (;;) {
        int c = skip_ws(r);
        bool opened = false;
        if (c == '"') {
            string_sink none = {};
            if (!read_string(ps, &none)) return false;
        } else if (c == '{' || c == '[') {
            if (depth == MAX_VALUE_DEPTH) return fail(ps, "expected at most 1024 levels of nesting in a value");
            r->p++;
            is_object[depth++] = c == '{';
            int close = c == '{' ? '}' : ']';
            if (skip_ws(r) == close) {
                r->p++;
                depth--;
            } else {
                if (c == '{' && !skip_key_and_colon(ps)) return false;
                opened = true;
            }
        } else if (c == 't') {
            if (!read_literal(ps, "true")) return false;
        } else if (c == 'f') {
            if (!read_literal(ps, "false")) return false;
        } else if (c == 'n') {
            if (!read_literal(ps, "null")) return false;
        } else if (c == '-' || is_digit(c)) {
            if (!skip_number(ps)) return false;
        } else {
            return fail(ps, "expected a value");
        }
        if (opened) continue;
        while (depth > 0) {
            bool obj = is_object[depth - 1];
            c = skip_ws(r);
            if (c == ',') {
                r->p++;
                if (obj && !skip_key_and_colon(ps)) return false;
                break;
            }
            if (c != (obj ? '}' : ']')) return fail(ps, obj ? "expected ',' or '}'" : "expected ',' or ']'");
            r->p++;
            depth--;
        }
        if (depth == 0) return true;
    }
}

uint64_t current_dev(const parser* ps) { return ps->dev_count ? ps->devs[ps->dev_count - 1].dev : 0; }

bool push_dev(parser* ps, const qd_entry* dir, uint64_t dev) {
    if (!qd_array_grow(&ps->devs, &ps->dev_cap, ps->dev_count + 1, 16)) return false;
    ps->devs[ps->dev_count++] = {dir, dev};
    return true;
}

uint16_t excluded_mark(const char* kind) {
    if (strcmp(kind, "otherfs") == 0 || strcmp(kind, "othfs") == 0 || strcmp(kind, "frmlnk") == 0)
        return QD_MARK_OTHER_FS;
    if (strcmp(kind, "kernfs") == 0) return QD_MARK_PSEUDO_FS;
    return QD_MARK_EXCLUDED;
}

// Puts `child` last in `parent`'s list (used once per file, for its root).
void append_child(qd_entry* parent, qd_entry* child) {
    child->parent = parent;
    child->next_sibling = nullptr;
    if (!parent->first_child) {
        parent->first_child = child;
        return;
    }
    qd_entry* last = parent->first_child;
    while (last->next_sibling) last = last->next_sibling;
    last->next_sibling = child;
}

// While a directory is open its children are put at the head of its list;
// turning the list round when it closes leaves them in the file's order.
void close_directory(qd_entry* dir) {
    qd_entry* prev = nullptr;
    qd_entry* c = dir->first_child;
    while (c) {
        qd_entry* next = c->next_sibling;
        c->next_sibling = prev;
        prev = c;
        c = next;
    }
    dir->first_child = prev;
}

enum info_key {
    KEY_OTHER,
    KEY_NAME,
    KEY_ASIZE,
    KEY_DSIZE,
    KEY_DEV,
    KEY_INO,
    KEY_NLINK,
    KEY_HLNKC,
    KEY_READ_ERROR,
    KEY_NOTREG,
    KEY_EXCLUDED,
    KEY_MODE,
    KEY_MTIME
};

constexpr uint64_t pack_key(const char* word) {
    uint64_t v = 0;
    for (int i = 0; i < 8 && word[i]; i++) v |= static_cast<uint64_t>(static_cast<unsigned char>(word[i])) << (8 * i);
    return v;
}

// The known keys by their first eight bytes and length: no call per key.
info_key classify_key(const char* key, uint32_t len) {
    if (len > 10) return KEY_OTHER;
    uint64_t head = 0;
    memcpy(&head, key, len < 8 ? len : 8);
    if (len < 8) head &= (1ull << (8 * len)) - 1;
    switch (len) {
        case 3: return head == pack_key("dev") ? KEY_DEV : head == pack_key("ino") ? KEY_INO : KEY_OTHER;
        case 4: return head == pack_key("name") ? KEY_NAME : head == pack_key("mode") ? KEY_MODE : KEY_OTHER;
        case 5:
            return head == pack_key("asize")   ? KEY_ASIZE
                   : head == pack_key("dsize") ? KEY_DSIZE
                   : head == pack_key("nlink") ? KEY_NLINK
                   : head == pack_key("hlnkc") ? KEY_HLNKC
                   : head == pack_key("mtime") ? KEY_MTIME
                                               : KEY_OTHER;
        case 6: return head == pack_key("notreg") ? KEY_NOTREG : KEY_OTHER;
        case 8: return head == pack_key("excluded") ? KEY_EXCLUDED : KEY_OTHER;
        case 10: return head == pack_key("read_err") && key[8] == 'o' && key[9] == 'r' ? KEY_READ_ERROR : KEY_OTHER;
        default: return KEY_OTHER;
    }
}

// --- Recording the file's source (see ncdu_source) ---

constexpr uint64_t SOURCE_CHUNK_SIZE = 4 << 20;
constexpr uint64_t RECORD_BLOCK_SIZE = 64 << 10;
// Past these the file is too unlike any writer's output to be worth keeping
// as it came: it is then written in this program's own form.
constexpr uint64_t MAX_LAYOUTS = 1 << 16;
constexpr uint64_t MAX_LAYOUT_BYTES = 64 << 20;
constexpr uint64_t MAX_RECORD_BYTES = 1 << 20;

// A block of the source's arena, its new chunks counted against the tree's
// memory limit once that is known; null, the limit untouched, when it has
// no room: the source gives way before the tree does.
void* source_alloc(recorder* rc, uint64_t size) {
    qd_arena* arena = rc->arena;
    uint64_t before = arena->total_capacity;
    uint64_t free_here = arena->current->capacity - arena->current->used;
    uint64_t need = size > arena->chunk_size ? size : arena->chunk_size;
    if (rc->limit->known && size + 8 > free_here && rc->limit->left < need) return nullptr;
    void* block = qd_arena_alloc(arena, size);
    uint64_t grown = arena->total_capacity - before;
    if (block && rc->limit->known) rc->limit->left = rc->limit->left > grown ? rc->limit->left - grown : 0;
    return block;
}

void rec_stop(parser* ps) {
    ps->rec.on = false;
    ps->r.spill = nullptr;
}

// Stores the text since the last cut in `to`.
void rec_cut(parser* ps, qd_bytes* to) {
    reader* r = &ps->r;
    if (r->spill_failed) rec_stop(ps);
    if (ps->rec.on && !spill_capped(to, r->mark, r->p)) rec_stop(ps);
    r->mark = r->p;
}

// Where the current place lies in `text`: what is stored there, and what
// lies between the mark and the place.
uint64_t rec_offset(const parser* ps) { return ps->rec.text.len + static_cast<uint64_t>(ps->r.p - ps->r.mark); }

// At a value's first byte: where it starts in `text`.
uint64_t rec_value_begin(const parser* ps) { return rec_offset(ps); }

// Just past the value: notes where it lies; the end of the entry settles it.
void rec_value_end(parser* ps, info_key key, uint64_t at) {
    recorder* rc = &ps->rec;
    if (!rc->on) return;
    if (rc->pending_count == rc->pending_cap && !qd_array_grow(&rc->pending, &rc->pending_cap, rc->pending_count + 1)) {
        rec_stop(ps);
        return;
    }
    rc->pending[rc->pending_count++] = {static_cast<uint8_t>(key), QD_NCDU_SLOT_RAW, at, rec_offset(ps) - at};
}

bool same_text(const unsigned char* a, uint64_t n, const char* b, uint64_t m) { return n == m && memcmp(a, b, n) == 0; }

// The code of a value: a slot where the tree writes back the bytes the file
// held, else a raw value. `linked`: the entry is a name of a linked file.
unsigned char slot_of(parser* ps, const pending_value& v, const qd_entry* e, uint16_t marks, bool linked) {
    recorder* rc = &ps->rec;
    const unsigned char* text = reinterpret_cast<const unsigned char*>(rc->text.data) + v.at;
    bool plain = qd_ncdu_is_plain_number(text, v.len);
    bool counted = !(marks & QD_MARK_EXCLUDED);
    switch (v.key) {
        case KEY_NAME:
            // Without a backslash or a DEL the text is the name's bytes
            // between quotation marks, as this program writes them.
            if (!memchr(text, '\\', v.len) && !memchr(text, 0x7F, v.len)) return QD_NCDU_SLOT_NAME;
            qd_json_clear(&rc->name_text);
            qd_json_append_string(&rc->name_text, ps->name, QD_NCDU_NAME_ESCAPING);
            if (rc->name_text.failed) return QD_NCDU_SLOT_RAW;
            return same_text(text, v.len, rc->name_text.buf, rc->name_text.len) ? QD_NCDU_SLOT_NAME : QD_NCDU_SLOT_RAW;
        case KEY_ASIZE: return plain && counted && !e->is_dir ? QD_NCDU_SLOT_ASIZE : QD_NCDU_SLOT_RAW;
        case KEY_DSIZE: return plain && counted ? QD_NCDU_SLOT_DSIZE : QD_NCDU_SLOT_RAW;
        case KEY_INO: return plain && linked ? QD_NCDU_SLOT_INO : QD_NCDU_SLOT_RAW;
        case KEY_NLINK: return plain && linked ? QD_NCDU_SLOT_NLINK : QD_NCDU_SLOT_RAW;
        default: break;
    }
    unsigned char code = v.key == KEY_HLNKC        ? QD_NCDU_SLOT_HLNKC
                         : v.key == KEY_NOTREG     ? QD_NCDU_SLOT_NOTREG
                         : v.key == KEY_READ_ERROR ? QD_NCDU_SLOT_READ_ERROR
                         : v.key == KEY_EXCLUDED   ? QD_NCDU_SLOT_EXCLUDED
                                                   : QD_NCDU_SLOT_RAW;
    if (code == QD_NCDU_SLOT_RAW) return code;
    const char* written = qd_ncdu_mark_text(code, marks);
    return same_text(text, v.len, written, strlen(written)) ? code : QD_NCDU_SLOT_RAW;
}

uint64_t hash_bytes(const char* p, uint64_t n) {
    uint64_t h = 14695981039346656037ull;
    for (uint64_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

bool table_grow(recorder* rc) {
    uint64_t cap = rc->table_cap ? rc->table_cap * 2 : 256;
    auto* table = static_cast<uint32_t*>(calloc(cap, sizeof(uint32_t)));
    if (!table) return false;
    for (uint64_t id = 0; id < rc->layout_count; id++) {
        const qd_ncdu_layout& l = rc->layouts[id];
        uint64_t h = hash_bytes(reinterpret_cast<const char*>(l.text), l.len) & (cap - 1);
        while (table[h]) h = (h + 1) & (cap - 1);
        table[h] = static_cast<uint32_t>(id + 1);
    }
    free(rc->table);
    rc->table = table;
    rc->table_cap = cap;
    return true;
}

// Whether the entry's text, its values taken as their codes, is the
// previous entry's layout.
bool repeats_last_layout(const recorder* rc) {
    if (rc->layout_count == 0) return false;
    const qd_ncdu_layout& last = rc->layouts[rc->last_layout];
    const auto* text = reinterpret_cast<const unsigned char*>(rc->text.data);
    uint64_t pos = 0, done = 0;
    for (uint64_t i = 0; i < rc->pending_count; i++) {
        const pending_value& v = rc->pending[i];
        uint64_t piece = v.at - done;
        if (piece >= last.len - pos || memcmp(last.text + pos, text + done, piece) != 0 ||
            last.text[pos + piece] != v.code)
            return false;
        pos += piece + 1;
        done = v.at + v.len;
    }
    return pos == last.len;
}

// The number of the layout gathered, kept once; false when it cannot be kept.
bool intern_layout(recorder* rc, uint64_t* id) {
    const char* text = rc->layout.data;
    uint64_t len = rc->layout.len;
    if ((rc->layout_count + 1) * 2 > rc->table_cap && !table_grow(rc)) return false;
    uint64_t h = hash_bytes(text, len) & (rc->table_cap - 1);
    for (; rc->table[h]; h = (h + 1) & (rc->table_cap - 1)) {
        const qd_ncdu_layout& l = rc->layouts[rc->table[h] - 1];
        if (same_text(l.text, l.len, text, len)) {
            *id = rc->last_layout = rc->table[h] - 1;
            return true;
        }
    }
    if (rc->layout_count == MAX_LAYOUTS || len > MAX_LAYOUT_BYTES - rc->layout_bytes) return false;
    auto* copy = static_cast<unsigned char*>(source_alloc(rc, len ? len : 1));
    if (!copy || !qd_array_grow(&rc->layouts, &rc->layout_cap, rc->layout_count + 1)) return false;
    memcpy(copy, text, len);
    rc->layouts[rc->layout_count] = {copy, static_cast<uint32_t>(len)};
    rc->layout_bytes += len;
    rc->table[h] = static_cast<uint32_t>(rc->layout_count + 1);
    *id = rc->last_layout = rc->layout_count++;
    return true;
}

bool put_varint(qd_bytes* b, uint64_t v) {
    unsigned char bytes[10];
    uint32_t n = qd_ncdu_put_varint(bytes, v);
    return spill_bytes(b, bytes, bytes + n);
}

bool put_raw_value(qd_bytes* b, const unsigned char* text, uint64_t n) {
    if (qd_ncdu_is_plain_number(text, n)) {
        uint64_t v = 0;
        bool fits = true;
        for (uint64_t i = 0; i < n && fits; i++) {
            fits = v <= (UINT64_MAX >> 1) / 10;
            v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        }
        if (fits && v <= (UINT64_MAX >> 1)) return put_varint(b, v << 1);
    }
    return put_varint(b, n << 1 | 1) && spill_bytes(b, text, text + n);
}

bool append_record(recorder* rc) {
    uint64_t n = rc->record.len;
    if (n > MAX_RECORD_BYTES) return false;
    if (!rc->last || rc->last->used + n > rc->last_cap) {
        auto* block = static_cast<qd_ncdu_block*>(source_alloc(rc, sizeof(qd_ncdu_block) + RECORD_BLOCK_SIZE));
        if (!block) return false;
        *block = qd_ncdu_block{};
        if (rc->last)
            rc->last->next = block;
        else
            rc->first = block;
        rc->last = block;
        rc->last_cap = RECORD_BLOCK_SIZE;
    }
    memcpy(const_cast<unsigned char*>(qd_ncdu_block_data(rc->last)) + rc->last->used, rc->record.data, n);
    rc->last->used += n;
    return true;
}

// The entry `e` is made: settles its values' codes, keeps its layout and
// writes its record. `marks` are the entry's marks as they will stay.
void rec_entry(parser* ps, const qd_entry* e, uint16_t marks, bool linked) {
    recorder* rc = &ps->rec;
    rec_cut(ps, &rc->text);
    if (rc->pending_count == 0) rec_stop(ps);  // an entry has its name at least
    if (!rc->on) return;
    // A key given twice holds one value in the tree: both are kept raw.
    uint32_t seen = 0, twice = 0;
    for (uint64_t i = 0; i < rc->pending_count; i++) {
        uint32_t bit = 1u << rc->pending[i].key;
        twice |= seen & bit;
        seen |= bit;
    }
    for (uint64_t i = 0; i < rc->pending_count; i++) {
        pending_value& v = rc->pending[i];
        if (v.key != KEY_OTHER && !(twice & 1u << v.key)) v.code = slot_of(ps, v, e, marks, linked);
    }
    // The layout: the text up to the last value, each value a code; most
    // often the previous entry's again, which is then not put together.
    const auto* text = reinterpret_cast<const unsigned char*>(rc->text.data);
    bool ok = true;
    uint64_t id = rc->last_layout;
    if (!repeats_last_layout(rc)) {
        uint64_t done = 0;
        rc->layout.len = 0;
        for (uint64_t i = 0; i < rc->pending_count && ok; i++) {
            const pending_value& v = rc->pending[i];
            ok = spill_bytes(&rc->layout, text + done, text + v.at) && spill_bytes(&rc->layout, &v.code, &v.code + 1);
            done = v.at + v.len;
        }
        ok = ok && intern_layout(rc, &id);
    }
    const pending_value& last_value = rc->pending[rc->pending_count - 1];
    uint64_t done = last_value.at + last_value.len;
    rc->record.len = 0;
    ok = ok && put_varint(&rc->record, id);
    for (uint64_t i = 0; i < rc->pending_count && ok; i++) {
        const pending_value& v = rc->pending[i];
        if (v.code == QD_NCDU_SLOT_RAW) ok = put_raw_value(&rc->record, text + v.at, v.len);
    }
    ok = ok && append_record(rc);
    rc->entries++;
    rc->pending_count = 0;
    // What follows the last value begins the next entry's layout.
    memmove(rc->text.data, rc->text.data + done, rc->text.len - done);
    rc->text.len -= done;
    if (!ok) rec_stop(ps);
}

// Reads one info object (next byte '{') and makes its entry under `parent`
// (null: the file's root, kept by the caller). The entry in `*made`.
bool read_info(parser* ps, bool is_dir, qd_entry* parent, bool is_file_root, qd_entry** made) {
    reader* r = &ps->r;
    r->p++;
    bool have_name = false, has_dev = false, has_ino = false, hlnkc = false, read_error = false, notreg = false;
    bool has_mode = false;
    uint64_t asize = 0, dsize = 0, dev = 0, ino = 0, nlink = 0, mode = 0, mtime = 0;
    uint16_t marks = 0;
    char key[KEY_CAP + 1];
    if (skip_ws(r) == '}') return fail(ps, "expected a \"name\" member in the info object");
    for (;;) {
        if (skip_ws(r) != '"') return fail(ps, "expected a key in quotation marks");
        string_sink ks = {key, KEY_CAP, 0, true, false, nullptr};
        if (!read_string(ps, &ks)) return false;
        info_key which = ks.overflowed ? KEY_OTHER : classify_key(key, ks.len);
        if (!expect(ps, ':', "expected ':' after the key")) return false;
        skip_ws(r);
        uint64_t value_at = rec_value_begin(ps);
        bool ok = true;
        if (which == KEY_NAME) {
            if (skip_ws(r) != '"') return fail(ps, "expected a string as the name");
            string_sink ns = {ps->name, QD_MAX_NAME_LEN, 0, false, false, "expected a name of at most 65535 bytes"};
            ok = read_string(ps, &ns);
            ps->name_len = ns.len;
            have_name = true;
        } else if (which == KEY_ASIZE) {
            ok = read_u64(ps, &asize, "expected a size of 0 or more");
        } else if (which == KEY_DSIZE) {
            ok = read_u64(ps, &dsize, "expected a size of 0 or more");
        } else if (which == KEY_DEV) {
            ok = read_u64(ps, &dev, "expected a device number");
            has_dev = true;
        } else if (which == KEY_INO) {
            ok = read_u64(ps, &ino, "expected an inode number");
            has_ino = true;
        } else if (which == KEY_NLINK) {
            ok = read_u64(ps, &nlink, "expected a link count");
        } else if (which == KEY_HLNKC) {
            ok = read_bool(ps, &hlnkc);
        } else if (which == KEY_READ_ERROR) {
            ok = read_bool(ps, &read_error);
        } else if (which == KEY_NOTREG) {
            ok = read_bool(ps, &notreg);
        } else if (which == KEY_MODE && is_digit(skip_ws(r))) {
            ok = read_u64(ps, &mode, "expected a file mode");
            has_mode = true;
        } else if (which == KEY_MTIME && is_digit(skip_ws(r))) {
            ok = read_u64(ps, &mtime, "expected a modification time");
        } else if (which == KEY_EXCLUDED) {
            int c = skip_ws(r);
            if (c == '"') {
                char kind[KEY_CAP + 1];
                string_sink es = {kind, KEY_CAP, 0, true, false, nullptr};
                ok = read_string(ps, &es);
                kind[es.len] = '\0';
                marks |= excluded_mark(kind);
            } else {
                bool excluded = false;
                ok = read_bool(ps, &excluded);
                if (excluded) marks |= QD_MARK_EXCLUDED;
            }
        } else {
            ok = skip_value(ps);
        }
        if (!ok) return false;
        rec_value_end(ps, which, value_at);
        int c = skip_ws(r);
        if (c == '}') {
            r->p++;
            break;
        }
        if (c != ',') return fail(ps, "expected ',' or '}' in the info object");
        r->p++;
    }
    if (!have_name) return fail(ps, "expected a \"name\" member in the info object");

    qd_entry* e = qd_tree_new_entry(ps->result->entry_arena);
    if (!e) return fail_memory(ps);
    ps->name[ps->name_len] = '\0';
    qd_tree_set_name(e, ps->result->name_arena, ps->name, static_cast<int32_t>(ps->name_len));
    if (e->name_len && e->name_offset == UINT32_MAX) return fail_memory(ps);
    e->is_dir = is_dir ? 1 : 0;
    e->size = is_dir ? 0 : asize;
    e->disk_usage = dsize;
    // Seconds since 1970, as a scan keeps them: later than the entry can
    // hold, at the last it can.
    e->mtime = mtime > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(mtime);
    // The format keeps no kind beyond "not regular" but in an extended
    // export's mode. Without one, a symbolic link is told by its size, the
    // length of its target, which is never 0; a pipe, socket or device has no
    // bytes and is taken as a file of none, as a scan takes one. A link counts
    // as ncdu counts one: its blocks only.
    bool symlink = has_mode ? (mode & S_IFMT) == S_IFLNK : asize > 0;
    if (notreg && !is_dir && symlink) marks |= QD_MARK_SYMLINK;
    e->marks = marks;
    if (parent) {
        e->depth = static_cast<uint8_t>(parent->depth + 1);
        if (is_file_root)
            append_child(parent, e);
        else
            qd_tree_add_child(parent, e);
    }
    if (is_dir && has_dev && (ps->dev_count == 0 || current_dev(ps) != dev) && !push_dev(ps, e, dev))
        return fail_memory(ps);
    bool linked = !is_dir && has_ino && (nlink > 1 || hlnkc);
    if (linked) {
        if (!qd_tree_note_link(ps->result, e, current_dev(ps) ^ ps->dev_salt, ino)) return fail_memory(ps);
        ps->result->links[ps->result->link_count - 1].nlink = nlink;  // 0 when the file gave none
    }
    if (read_error) {
        if (is_dir) {
            // The file keeps no reason; 0 says "not known".
            if (!qd_tree_note_read_error(ps->result, e, 0)) return fail_memory(ps);
        } else {
            e->marks |= QD_MARK_READ_ERROR;
        }
    }
    // The file's root was read, whatever its info claims: parse() clears these.
    constexpr uint16_t ROOT_CLEARS = QD_MARK_EXCLUDED | QD_MARK_OTHER_FS | QD_MARK_PSEUDO_FS;
    rec_entry(ps, e, parent ? e->marks : static_cast<uint16_t>(e->marks & ~ROOT_CLEARS), linked);
    *made = e;
    return true;
}

// A program's name or version: kept to its first bytes, never refused for its length.
bool read_prog_text(parser* ps, char* out) {
    string_sink sink = {out, QD_IMPORT_PROG_TEXT - 1, 0, true, false, nullptr};
    if (!read_string(ps, &sink)) return false;
    out[sink.len] = '\0';
    return true;
}

bool read_metadata(parser* ps) {
    reader* r = &ps->r;
    if (skip_ws(r) != '{') return fail(ps, "expected '{' opening the metadata");
    r->p++;
    if (skip_ws(r) == '}') {
        r->p++;
        return true;
    }
    char key[KEY_CAP + 1];
    for (;;) {
        if (skip_ws(r) != '"') return fail(ps, "expected a key in quotation marks");
        string_sink ks = {key, KEY_CAP, 0, true, false, nullptr};
        if (!read_string(ps, &ks)) return false;
        key[ks.len] = '\0';
        if (ks.overflowed) key[0] = '\0';
        if (!expect(ps, ':', "expected ':' after the key")) return false;
        if (strcmp(key, "timestamp") == 0 && is_digit(skip_ws(r))) {
            if (!read_u64(ps, &ps->info->timestamp, "expected a timestamp")) return false;
            ps->info->has_timestamp = true;
        } else if (skip_ws(r) == '"' && (strcmp(key, "progname") == 0 || strcmp(key, "progver") == 0)) {
            if (!read_prog_text(ps, key[4] == 'n' ? ps->info->progname : ps->info->progver)) return false;
        } else if (!skip_value(ps)) {
            return false;
        }
        int c = skip_ws(r);
        if (c == '}') {
            r->p++;
            return true;
        }
        if (c != ',') return fail(ps, "expected ',' or '}' in the metadata");
        r->p++;
    }
}

// The whole export: [major, minor, {metadata}, [root...]].
bool parse(parser* ps, qd_entry* parent) {
    reader* r = &ps->r;
    if (!expect(ps, '[', "expected '[' opening an ncdu export")) return false;
    skip_ws(r);
    uint64_t major = 0, minor = 0;
    uint64_t major_line = r->line, major_column = offset_of(r) - r->line_start + 1;
    if (!read_u64(ps, &major, "expected the format's major version number")) return false;
    if (major != 1) {
        set_error(ps->err, major_line, major_column, "expected major version 1", "");
        return false;
    }
    if (!expect(ps, ',', "expected ',' after the major version")) return false;
    if (!read_u64(ps, &minor, "expected the format's minor version number")) return false;
    if (!expect(ps, ',', "expected ',' after the minor version")) return false;
    if (!read_metadata(ps)) return false;
    if (!expect(ps, ',', "expected ',' after the metadata")) return false;
    if (!expect(ps, '[', "expected '[' opening the root directory")) return false;
    if (skip_ws(r) != '{') return fail(ps, "expected '{' with the root directory's own info");
    qd_entry* root = nullptr;
    if (!read_info(ps, true, parent, parent != nullptr, &root)) return false;
    // The root was read, whatever its info claims: it is never left out.
    root->marks &= static_cast<uint16_t>(~(QD_MARK_EXCLUDED | QD_MARK_OTHER_FS | QD_MARK_PSEUDO_FS));
    if (!parent) ps->result->root = root;

    qd_entry* dir = root;
    for (;;) {
        int c = skip_ws(r);
        if (c == ',') {
            r->p++;
            c = skip_ws(r);
            qd_entry* e = nullptr;
            if (c == '{') {
                if (!read_info(ps, false, dir, false, &e)) return false;
            } else if (c == '[') {
                r->p++;
                if (skip_ws(r) != '{') return fail(ps, "expected '{' with the directory's own info");
                if (!read_info(ps, true, dir, false, &e)) return false;
                dir = e;
            } else {
                return fail(ps, "expected '{' (a file) or '[' (a directory)");
            }
        } else if (c == ']') {
            r->p++;
            close_directory(dir);
            if (ps->dev_count && ps->devs[ps->dev_count - 1].dir == dir) ps->dev_count--;
            if (dir == root) break;
            dir = dir->parent;
        } else {
            return fail(ps, "expected ',' or ']' after an entry");
        }
    }
    if (!expect(ps, ']', "expected ']' closing the export")) return false;
    if (skip_ws(r) != END_OF_TEXT) return fail(ps, "expected the end of the file");
    if (r->io_error || r->damage) return fail(ps, "");
    return true;
}

bool starts_with(const unsigned char* data, size_t len, const unsigned char* magic, size_t n) {
    return len >= n && memcmp(data, magic, n) == 0;
}

const unsigned char GZIP_MAGIC[] = {0x1F, 0x8B};
const unsigned char ZSTD_MAGIC[] = {0x28, 0xB5, 0x2F, 0xFD};

// Reads the first bytes, picks the decoder, and leaves the reader ready.
// False (with `*err`) when a decoder cannot be had.
bool open_reader(reader* r, int fd, const unsigned char* mem, size_t mem_len, qd_import_error* err) {
    *r = reader{};
    r->line = 1;
    r->fd = fd;
    const unsigned char* head = mem;
    size_t head_len = mem_len;
    if (!mem) {
        r->raw = static_cast<unsigned char*>(malloc(RAW_BUF_SIZE));
        if (!r->raw) {
            set_error(err, 0, 0, "out of memory", "");
            return false;
        }
        // Enough bytes to tell the formats apart, however the reads split.
        size_t got = 0;
        while (got < sizeof ZSTD_MAGIC) {
            ssize_t n = read(fd, r->raw + got, RAW_BUF_SIZE - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                set_error(err, 0, 0, strerror(errno), "");
                return false;
            }
            if (n == 0) {
                r->in_done = true;
                break;
            }
            got += static_cast<size_t>(n);
        }
        head = r->raw;
        head_len = got;
    } else {
        r->in_done = true;
    }
    r->in = head;
    r->in_len = head_len;
    bool gzip = starts_with(head, head_len, GZIP_MAGIC, sizeof GZIP_MAGIC);
    bool zstd = starts_with(head, head_len, ZSTD_MAGIC, sizeof ZSTD_MAGIC);
    if (!gzip && !zstd && mem) {
        r->kind = SOURCE_MEMORY;
        r->start = r->p = mem;
        r->end = mem + mem_len;
        return true;
    }
    r->text = static_cast<unsigned char*>(malloc(TEXT_BUF_SIZE));
    if (!r->text) {
        set_error(err, 0, 0, "out of memory", "");
        return false;
    }
    r->start = r->p = r->end = r->text;
    if (gzip) {
        r->kind = SOURCE_GZIP;
        r->gz = qd_codec_gzip();
        if (!r->gz) {
            set_error(err, 0, 0, "gzip data needs libz.so.1, which cannot be loaded", "");
            return false;
        }
        if (r->gz->inflate_init2(&r->z, 15 + 16, ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) != Z_OK) {
            set_error(err, 0, 0, "out of memory", "");
            return false;
        }
        r->z_ready = true;
    } else if (zstd) {
        r->kind = SOURCE_ZSTD;
        r->zs = qd_codec_zstd();
        if (!r->zs) {
            set_error(err, 0, 0, "zstd data needs libzstd.so.1, which cannot be loaded", "");
            return false;
        }
        r->zstd = r->zs->create_dctx();
        if (!r->zstd) {
            set_error(err, 0, 0, "out of memory", "");
            return false;
        }
        r->zstd_pending = 1;
    } else {
        // Plain text from a file: the bytes already read are the first block.
        r->kind = SOURCE_PLAIN;
        memcpy(r->text, head, head_len);
        r->end = r->text + head_len;
        r->in_len = 0;
        if (head_len == 0) r->finished = true;
    }
    return true;
}

void close_reader(reader* r) {
    if (r->z_ready) r->gz->inflate_end(&r->z);
    if (r->zstd) r->zs->free_dctx(r->zstd);
    free(r->text);
    free(r->raw);
}

// Recording is for a file read as a whole tree of its own.
void rec_start(parser* ps, qd_entry* parent) {
    qd_scan_result* result = ps->result;
    if (parent || result->root || result->source_arena) return;
    result->source_arena = qd_arena_create(SOURCE_CHUNK_SIZE);
    if (!result->source_arena || !qd_json_start(&ps->rec.name_text)) return;
    ps->rec.arena = result->source_arena;
    ps->rec.limit = &result->memory;
    ps->rec.on = true;
    ps->r.mark = ps->r.p;
    ps->r.spill = &ps->rec.text;
}

// After the whole file: its tail, and the source for the result.
void rec_finish(parser* ps, bool parsed) {
    recorder* rc = &ps->rec;
    qd_scan_result* result = ps->result;
    rec_cut(ps, &rc->text);
    // A file that does not say when it was made is written back stamped
    // with the time it was read, in this program's own form.
    if (rc->on && parsed && ps->info->has_timestamp) {
        auto* src = static_cast<qd_ncdu_source*>(source_alloc(rc, sizeof(qd_ncdu_source)));
        uint64_t layouts_size = rc->layout_count * sizeof(qd_ncdu_layout);
        auto* layouts = static_cast<qd_ncdu_layout*>(source_alloc(rc, layouts_size ? layouts_size : 1));
        auto* tail = static_cast<unsigned char*>(source_alloc(rc, rc->text.len ? rc->text.len : 1));
        if (src && layouts && tail) {
            if (layouts_size) memcpy(layouts, rc->layouts, layouts_size);
            if (rc->text.len) memcpy(tail, rc->text.data, rc->text.len);
            *src = {rc->entries, layouts, rc->layout_count, rc->first, tail, rc->text.len};
            result->ncdu_source = src;
        }
    }
    if (!result->ncdu_source && result->source_arena) {
        qd_arena_destroy(result->source_arena);
        result->source_arena = nullptr;
    }
    free(rc->text.data);
    free(rc->layout.data);
    free(rc->record.data);
    free(rc->pending);
    free(rc->layouts);
    free(rc->table);
    free(rc->name_text.buf);
}

bool import_any(qd_scan_result* result, qd_entry* parent, int fd, const void* data, size_t len, uint32_t source,
                qd_import_info* info, qd_import_error* err) {
    qd_import_error scratch_err;
    qd_import_info scratch_info;
    if (!err) err = &scratch_err;
    if (!info) info = &scratch_info;
    *err = qd_import_error{};
    *info = qd_import_info{};
    if (!result) {
        set_error(err, 0, 0, "no result to import into", "");
        return false;
    }
    result->imported = true;
    parser ps = {};
    ps.result = result;
    ps.dev_salt = static_cast<uint64_t>(source) << 40;
    ps.err = err;
    ps.info = info;
    ps.name = static_cast<char*>(malloc(QD_MAX_NAME_LEN + 1));
    bool ok = false;
    if (!ps.name) {
        set_error(err, 0, 0, "out of memory", "");
    } else if (open_reader(&ps.r, fd, static_cast<const unsigned char*>(data), len, err)) {
        rec_start(&ps, parent);
        ok = parse(&ps, parent);
        rec_finish(&ps, ok);
    }
    close_reader(&ps.r);
    free(ps.devs);
    free(ps.name);
    return ok;
}

// Several files under one root: the root of the file just read (the last
// child) is named by the file as well, "web1.json: /srv", so trees of one
// place read from different files can be told apart. A name too long to
// keep stays as the file had it. False when memory ran out.
bool name_by_file(qd_scan_result* result, qd_entry* parent, const char* file) {
    qd_entry* last = parent->first_child;
    if (!last) return true;
    while (last->next_sibling) last = last->next_sibling;
    const char* name = qd_tree_get_name(last, result->name_arena);
    size_t file_len = strlen(file), name_len = strlen(name);
    size_t len = file_len + 2 + name_len;
    if (len > UINT16_MAX) return true;
    auto* joined = static_cast<char*>(malloc(len + 1));
    if (!joined) return false;
    memcpy(joined, file, file_len);
    memcpy(joined + file_len, ": ", 2);
    memcpy(joined + file_len + 2, name, name_len + 1);
    qd_tree_set_name(last, result->name_arena, joined, static_cast<int32_t>(len));
    free(joined);
    return last->name_offset != UINT32_MAX;
}

}  // namespace

bool qd_import_ncdu_fd(qd_scan_result* result, qd_entry* parent, int fd, uint32_t source, qd_import_info* info,
                       qd_import_error* err) {
    return import_any(result, parent, fd, nullptr, 0, source, info, err);
}

bool qd_import_ncdu_memory(qd_scan_result* result, qd_entry* parent, const void* data, size_t len, uint32_t source,
                           qd_import_info* info, qd_import_error* err) {
    static const unsigned char s_nothing[1] = {0};
    return import_any(result, parent, -1, data ? data : s_nothing, data ? len : 0, source, info, err);
}

qd_scan_result* qd_import_files(const char* const* paths, int32_t count, qd_import_info* info, int32_t* failed,
                                qd_import_error* err) {
    uint64_t started = qd_time_ms();
    *failed = -1;
    *err = qd_import_error{};
    *info = qd_import_info{};
    qd_scan_result* result = qd_scan_result_create();
    if (!result || count < 1) {
        set_error(err, 0, 0, result ? "no file to import" : "out of memory", "");
        qd_scan_result_free(result);
        return nullptr;
    }
    qd_entry* parent = nullptr;
    if (count > 1) {
        char name[32];
        snprintf(name, sizeof name, "(%d files)", count);
        parent = qd_tree_new_entry(result->entry_arena);
        if (!parent) {
            set_error(err, 0, 0, "out of memory", "");
            qd_scan_result_free(result);
            return nullptr;
        }
        parent->is_dir = 1;
        qd_tree_set_name(parent, result->name_arena, name, static_cast<int32_t>(strlen(name)));
        result->root = parent;
    }
    for (int32_t i = 0; i < count; i++) {
        bool is_stdin = strcmp(paths[i], "-") == 0;
        int fd = is_stdin ? STDIN_FILENO : open(paths[i], O_RDONLY | O_CLOEXEC);
        qd_import_info file_info;
        bool ok = false;
        if (fd < 0) {
            set_error(err, 0, 0, strerror(errno), "");
        } else {
            ok = qd_import_ncdu_fd(result, parent, fd, static_cast<uint32_t>(i), &file_info, err);
            if (!is_stdin) close(fd);
        }
        if (!ok) {
            *failed = i;
            qd_scan_result_free(result);
            return nullptr;
        }
        if (i == 0) *info = file_info;
        if (parent && !name_by_file(result, parent, is_stdin ? "standard input" : paths[i])) {
            *failed = i;
            set_error(err, 0, 0, "out of memory", "");
            qd_scan_result_free(result);
            return nullptr;
        }
    }
    if (!qd_usage_finish(result)) {
        set_error(err, 0, 0, "out of memory", "");
        qd_scan_result_free(result);
        return nullptr;
    }
    result->scan_time_ms = static_cast<double>(qd_time_ms() - started);
    return result;
}
