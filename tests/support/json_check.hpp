// A small strict JSON reader for tests: it accepts exactly the documents the
// library may write (no whitespace anywhere, unsigned integers, one-decimal
// numbers, strings whose bytes from 0x20 up pass raw) and gives the decoded
// value, so a test can tell a complete document from a truncated one and
// compare what it says with the tree on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qdt {

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    std::string number;             // the digits as written
    std::string text;               // decoded bytes of a string
    std::vector<JsonValue> items;   // array elements, or object member values
    std::vector<std::string> keys;  // object member keys, beside `items`

    // The member `key` of an object, or null.
    const JsonValue* get(std::string_view key) const {
        if (kind != Object) return nullptr;
        for (size_t i = 0; i < keys.size(); i++)
            if (keys[i] == key) return &items[i];
        return nullptr;
    }
    uint64_t u64() const { return std::stoull(number); }
};

namespace json_detail {

struct Reader {
    std::string_view s;
    size_t pos = 0;
    std::string error;

    bool fail(const char* what) {
        if (error.empty()) error = std::string(what) + " at byte " + std::to_string(pos);
        return false;
    }
    bool eat(char c) {
        if (pos < s.size() && s[pos] == c) {
            pos++;
            return true;
        }
        return false;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool string(std::string* out) {
        if (!eat('"')) return fail("expected a string");
        for (;;) {
            if (pos >= s.size()) return fail("unterminated string");
            auto c = static_cast<unsigned char>(s[pos++]);
            if (c == '"') return true;
            if (c < 0x20) return fail("raw control byte in string");
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            if (pos >= s.size()) return fail("unterminated escape");
            char e = s[pos++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    if (pos + 4 > s.size()) return fail("short \\u escape");
                    unsigned v = 0;
                    for (int i = 0; i < 4; i++) {
                        int h = hex(s[pos++]);
                        if (h < 0) return fail("bad \\u escape");
                        v = v * 16 + static_cast<unsigned>(h);
                    }
                    if (v >= 0x80) return fail("\\u escape above 0x7f");  // the library escapes control bytes only
                    out->push_back(static_cast<char>(v));
                    break;
                }
                default: return fail("unknown escape");
            }
        }
    }
    bool number(std::string* out) {
        size_t start = pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
        if (pos == start) return fail("expected a value");
        if (s[start] == '0' && pos - start > 1) return fail("leading zero");
        if (eat('.')) {
            size_t frac = pos;
            while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
            if (pos == frac) return fail("no digits after the full stop");
        }
        *out = std::string(s.substr(start, pos - start));
        return true;
    }
    bool word(std::string_view w) {
        if (s.substr(pos, w.size()) != w) return fail("unknown word");
        pos += w.size();
        return true;
    }
    bool value(JsonValue* v, int depth) {
        if (depth > 100000) return fail("nesting too deep");
        if (pos >= s.size()) return fail("document ends early");
        char c = s[pos];
        if (c == '{') {
            v->kind = JsonValue::Object;
            pos++;
            if (eat('}')) return true;
            do {
                v->keys.emplace_back();
                if (!string(&v->keys.back())) return false;
                if (!eat(':')) return fail("expected ':'");
                v->items.emplace_back();
                if (!value(&v->items.back(), depth + 1)) return false;
            } while (eat(','));
            return eat('}') || fail("expected ',' or '}'");
        }
        if (c == '[') {
            v->kind = JsonValue::Array;
            pos++;
            if (eat(']')) return true;
            do {
                v->items.emplace_back();
                if (!value(&v->items.back(), depth + 1)) return false;
            } while (eat(','));
            return eat(']') || fail("expected ',' or ']'");
        }
        if (c == '"') {
            v->kind = JsonValue::String;
            return string(&v->text);
        }
        if (c == 't' || c == 'f') {
            v->kind = JsonValue::Bool;
            v->boolean = c == 't';
            return word(c == 't' ? "true" : "false");
        }
        if (c == 'n') return word("null");
        v->kind = JsonValue::Number;
        return number(&v->number);
    }
};

}  // namespace json_detail

// Parses the whole of `text`; false with a reason in `error` when it is not
// one complete document (trailing bytes included).
inline bool parse_json(std::string_view text, JsonValue* out, std::string* error = nullptr) {
    json_detail::Reader r{text, 0, {}};
    *out = JsonValue{};
    bool ok = r.value(out, 0);
    if (ok && r.pos != text.size()) ok = r.fail("bytes after the document");
    if (!ok && error) *error = r.error;
    return ok;
}

}  // namespace qdt
