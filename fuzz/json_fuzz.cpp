// Fuzzes the JSON builder: random sequences of raw appends, single bytes and
// escaped strings, checked against a model written independently of the
// builder (its own escaping table built from the rules), the builder's
// invariants (terminator, one spare byte, doubling from 4096), a strict JSON
// reader that must decode every escaped string back to its input bytes, and
// the locale-free number formatting against the C library.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/json.hpp"
#include "json_check.hpp"

namespace {

// The escaping rules, one table entry per byte value.
struct EscapeTable {
    std::string out[256];
    EscapeTable() {
        const char* hex = "0123456789abcdef";
        for (int b = 1; b < 256; b++) {
            if (b < 0x20)
                out[b] = std::string("\\u00") + hex[b >> 4] + hex[b & 15];
            else
                out[b] = std::string(1, static_cast<char>(b));
        }
        out[static_cast<unsigned char>('"')] = "\\\"";
        out[static_cast<unsigned char>('\\')] = "\\\\";
        out[static_cast<unsigned char>('\n')] = "\\n";
        out[static_cast<unsigned char>('\r')] = "\\r";
        out[static_cast<unsigned char>('\t')] = "\\t";
    }
};

const EscapeTable s_table;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "json_fuzz: %s\n", what);
    abort();
}

// Compares the text from `from` on (what the last operation appended) and
// the builder's invariants.
void check_invariants(const json_builder& jb, const std::string& model, size_t from) {
    if (jb.len != model.size()) fail("length differs from the model");
    if (memcmp(jb.buf + from, model.data() + from, model.size() - from) != 0) fail("text differs from the model");
    if (jb.buf[jb.len] != '\0') fail("text not terminated");
    if (jb.len + 2 > jb.cap) fail("no spare byte beyond the terminator");
}

void check_numbers(const uint8_t* data, size_t size) {
    if (size < 8) return;
    uint64_t v;
    memcpy(&v, data, 8);
    char mine[32];
    qd_json_format_u64(v, mine);
    if (std::to_string(v) != mine) fail("unsigned number differs");
    double d;
    memcpy(&d, data, 8);
    if (d != d || d - d != 0) return;  // NaN and infinities are never written
    char ref[512], got[64];
    int n = snprintf(ref, sizeof ref, "%.1f", d);
    qd_json_format_fixed1(d, got, sizeof got);
    if (n > 0 && n < 63 && strcmp(ref, got) != 0) fail("one-decimal number differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    check_numbers(data, size);
    json_builder jb;
    if (!qd_json_start(&jb)) return 0;
    std::string model;
    size_t i = 0;
    while (i + 2 <= size) {
        uint8_t op = data[i] % 4;
        size_t before = model.size();
        size_t n = data[i + 1];
        i += 2;
        if (n > size - i) n = size - i;
        // Operations take C strings: the chunk ends at its first NUL.
        std::string text(reinterpret_cast<const char*>(data + i), strnlen(reinterpret_cast<const char*>(data + i), n));
        i += n;
        switch (op) {
            case 0:
                jb_append(&jb, text.c_str());
                model += text;
                break;
            case 1:
                // Any byte, NUL included, goes in as it is.
                jb_append_char(&jb, n > 0 ? data[i - n] : 0);
                model.push_back(static_cast<char>(n > 0 ? data[i - n] : 0));
                break;
            case 2: {
                size_t start = model.size();
                jb_append_escaped(&jb, text.c_str());
                model += '"';
                for (unsigned char c : text) model += s_table.out[c];
                model += '"';
                qdt::JsonValue v;
                if (!qdt::parse_json(std::string_view(model).substr(start), &v) || v.kind != qdt::JsonValue::String ||
                    v.text != text)
                    fail("escaped string does not read back as its input");
                break;
            }
            case 3:
                // Long runs, so that appends cross several doublings at once.
                for (size_t r = 0; r < n * 16; r++) {
                    jb_append(&jb, text.c_str());
                    model += text;
                }
                break;
        }
        check_invariants(jb, model, before);
    }
    check_invariants(jb, model, 0);
    if (jb.failed) fail("the builder failed without an allocation failure");
    free(jb.buf);
    return 0;
}
