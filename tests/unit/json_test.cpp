// The JSON builder and escaper: the text is what was appended, in order,
// NUL-terminated, escaped by one table (with the DEL and "<" options); number
// formatting; and the documents that are written through it. What a builder
// hands out when memory runs out is tested with the allocation hook
// (tests/reliability/json_alloc_fault_test.cpp).
#include "engine/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "engine/documents.hpp"
#include "engine/scanner.hpp"
#include "fixture.hpp"
#include "quindaro_disk.h"

namespace {

// Owns a started json_builder for the length of a test. If starting fails the constructor throws,
// so a test body runs only with a usable buffer.
struct Builder {
    json_builder jb{};
    Builder() {
        if (!qd_json_start(&jb)) throw std::runtime_error("builder");
    }
    // Freeing null does nothing, so a test that hands the buffer on sets buf to null to keep this
    // from freeing it again.
    ~Builder() { free(jb.buf); }
    std::string text() const { return std::string(jb.buf, jb.len); }
};

void expect_invariants_bytes(const json_builder& jb) {
    // The terminator sits at buf[len], and len + 2 <= cap leaves at least one byte after it, so
    // one more character and its terminator would fit.
    EXPECT_EQ(jb.buf[jb.len], '\0');
    EXPECT_LE(jb.len + 2, jb.cap);
}

void expect_invariants(const json_builder& jb) {
    expect_invariants_bytes(jb);
    // Holds only for text without a zero byte; a test that appends one uses the check above.
    EXPECT_EQ(strlen(jb.buf), jb.len);
}

std::string in_quotes(const std::string& text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

std::string escaped(const std::string& text) {
    Builder b;
    // The text is passed as a C string and would end at a zero byte, so callers give bytes 1 to
    // 255.
    jb_append_escaped(&b.jb, text.c_str());
    return b.text();
}

// ----------------------------------------------------------------- growth

// Appends of every size, one large one among them, keep the text whole.
TEST(JsonBuilder, TextIsEverythingAppendedInOrder) {
    Builder b;
    EXPECT_EQ(b.text(), "");
    std::string big(20000, 'x');
    jb_append(&b.jb, "[");
    jb_append(&b.jb, big.c_str());
    // 0x15D & 0xFF is 0x5D, the closing bracket expected below.
    jb_append_char(&b.jb, 0x15D);  // only the low 8 bits are stored
    qd_json_append_bytes(&b.jb, "a\0b", 3);
    EXPECT_EQ(b.text(), "[" + big + "]" + std::string("a\0b", 3));
    expect_invariants_bytes(b.jb);
    char* text = qd_json_finish(&b.jb);
    // The finished text now belongs to the test. Without this line the destructor would free it a
    // second time.
    b.jb.buf = nullptr;
    ASSERT_NE(text, nullptr);
    // The opening bracket, 20,000 letters, the closing bracket and the "a": 20,003 bytes before
    // the zero byte.
    EXPECT_EQ(strlen(text), 20003u);  // up to the NUL among the bytes
    free(text);
}

TEST(JsonBuilder, InvariantsHoldAfterEveryAppend) {
    std::mt19937 rng(3);
    Builder b;
    std::string model;
    for (int i = 0; i < 3000; i++) {
        switch (rng() % 3) {
            case 0: {
                // About one text in eight is drawn from lengths up to 8999, the others from up to
                // 39, so growth is met both in small steps and in large jumps.
                std::string text(rng() % (rng() % 8 == 0 ? 9000 : 40), static_cast<char>('a' + rng() % 26));
                jb_append(&b.jb, text.c_str());
                model += text;
                break;
            }
            case 1: {
                char c = static_cast<char>(1 + rng() % 255);
                jb_append_char(&b.jb, c);
                model += c;
                break;
            }
            // An empty append must change nothing, so the model is left alone and the length check
            // below still has to hold.
            default: jb_append(&b.jb, ""); break;
        }
        // Assertions, not expectations: the loop stops at the first append that breaks a rule
        // instead of going on with a damaged builder.
        ASSERT_EQ(b.jb.len, model.size());
        ASSERT_EQ(b.jb.buf[b.jb.len], '\0');
        ASSERT_LE(b.jb.len + 2, b.jb.cap);
    }
    EXPECT_EQ(b.text(), model);
}

// --------------------------------------------------------------- escaping

// What each control byte becomes, written out by hand.
const char* const CONTROL_ESCAPES[32] = {
    nullptr,   "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
    "\\u0008", "\\t",     "\\n",     "\\u000b", "\\u000c", "\\r",     "\\u000e", "\\u000f",
    "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
    "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
};

std::string expected_escape(unsigned char byte) {
    // Entry 0 of the table is null and cannot become a string, so byte must not be 0. Bytes from
    // 0x80 up come back as they are, whether or not they form UTF-8.
    if (byte < 0x20) return CONTROL_ESCAPES[byte];
    if (byte == '"') return "\\\"";
    if (byte == '\\') return "\\\\";
    return std::string(1, static_cast<char>(byte));
}

TEST(JsonEscape, EveryByteAgainstTheTable) {
    std::string all, all_want;
    for (int byte = 1; byte <= 0xFF; byte++) {
        std::string one(1, static_cast<char>(byte));
        EXPECT_EQ(escaped(one), in_quotes(expected_escape(static_cast<unsigned char>(byte))))
            << "byte 0x" << std::hex << byte;
        all += one;
        all_want += expected_escape(static_cast<unsigned char>(byte));
    }
    // All 255 bytes in a single string, to show that escaping one byte does not affect its
    // neighbours.
    EXPECT_EQ(escaped(all), in_quotes(all_want));
}

TEST(JsonEscape, NamedCases) {
    const struct {
        const char* text;
        const char* want;
    } cases[] = {
        {"", "\"\""},
        {"\"\\\t\n\r", "\"\\\"\\\\\\t\\n\\r\""},
        {"a\x1f b", "\"a\\u001f b\""},
        {"\x08\x0c", "\"\\u0008\\u000c\""},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xff", "\"\xff\""},
        {"a/b", "\"a/b\""},
        {"\x1b[0m", "\"\\u001b[0m\""},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.text), c.want);
}

TEST(JsonEscape, EscapedAppendsKeepTheInvariants) {
    std::mt19937 rng(11);
    Builder b;
    std::string model;
    for (int i = 0; i < 2000; i++) {
        std::string text(rng() % (rng() % 10 == 0 ? 7000 : 30), 'x');
        // A quarter of the characters are any byte from 1 to 255 and the rest are letters, so
        // escapes fall between plain runs of varying length.
        for (char& c : text) c = static_cast<char>(rng() % 4 == 0 ? 1 + rng() % 255 : 'a' + rng() % 26);
        jb_append_escaped(&b.jb, text.c_str());
        std::string want;
        for (unsigned char c : text) want += expected_escape(c);
        // Each append adds its own pair of quotes and no separator; the model therefore grows by
        // the quoted text alone.
        model += in_quotes(want);
        ASSERT_EQ(b.text(), model);
        ASSERT_EQ(b.jb.buf[b.jb.len], '\0');
    }
}

TEST(JsonEscape, LongEscapedTextIsWhole) {
    // Each byte becomes six, so 5000 bytes turn into 30,002 with the quotes. Room reckoned from
    // the input's length alone would not hold them.
    std::string text(5000, '\x01');
    Builder b;
    jb_append_escaped(&b.jb, text.c_str());
    std::string want = "\"";
    for (int i = 0; i < 5000; i++) want += "\\u0001";
    EXPECT_EQ(b.text(), want + "\"");
    expect_invariants(b.jb);
}

// The options change only their own byte; the length a writer budgets is
// the length appended.
TEST(JsonEscape, OptionsEscapeDelAndLessThan) {
    const struct {
        const char* text;
        uint32_t flags;
        const char* want;
    } cases[] = {
        {"a\x7f<b>", 0, "\"a\x7f<b>\""},
        {"a\x7f<b>", QD_JSON_ESCAPE_DEL, "\"a\\u007f<b>\""},
        {"a\x7f<b>", QD_JSON_ESCAPE_LT, "\"a\x7f\\u003cb>\""},
        {"<!--\x7f\"\n", QD_JSON_ESCAPE_DEL | QD_JSON_ESCAPE_LT, "\"\\u003c!--\\u007f\\\"\\n\""},
        {"caf\xc3\xa9\xff", QD_JSON_ESCAPE_DEL | QD_JSON_ESCAPE_LT, "\"caf\xc3\xa9\xff\""},
    };
    for (const auto& c : cases) {
        Builder b;
        qd_json_append_string(&b.jb, c.text, c.flags);
        EXPECT_EQ(b.text(), c.want) << c.text;
        // The length leaves out the two quotes. For the second case the five bytes become ten,
        // since DEL takes six, and the builder holds twelve.
        EXPECT_EQ(qd_json_escaped_len(c.text, strlen(c.text), c.flags) + 2, b.jb.len) << c.text;
    }
}

// A document written out in parts: clearing keeps nothing of the last part.
TEST(JsonBuilder, ClearStartsTheNextPart) {
    Builder b;
    jb_append(&b.jb, "first");
    qd_json_clear(&b.jb);
    jb_append(&b.jb, "second");
    EXPECT_EQ(b.text(), "second");
    expect_invariants(b.jb);
}

// ---------------------------------------------------------------- numbers

TEST(JsonNumbers, UnsignedDecimal) {
    const struct {
        uint64_t value;
        const char* want;
    } cases[] = {{0, "0"}, {7, "7"}, {1500, "1500"}, {UINT64_MAX, "18446744073709551615"}};
    for (const auto& c : cases) {
        // The function is told no buffer size, so the caller must give it room: the largest value
        // has 20 digits and needs 21 bytes with the terminator.
        char out[32];
        qd_json_format_u64(c.value, out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(JsonNumbers, OneDecimalLikePrintfInTheCLocale) {
    // The values sit on rounding edges. 2.25 is exact in binary, a true tie that becomes 2.2,
    // while 2.35 is stored slightly high and becomes 2.4. 99.95 carries into a new digit, to
    // 100.0.
    for (double v : {0.0, 3.0, 1523.0, 0.05, 2.25, 2.35, 99.95, 123456789.0, 1e15}) {
        char want[64], out[64];
        snprintf(want, sizeof want, "%.1f", v);
        qd_json_format_fixed1(v, out, sizeof out);
        EXPECT_STREQ(out, want) << v;
    }
}

// A file far below any fixed path buffer: 40 levels of 250-byte names make a
// path of over 10,000 bytes, written whole into the largest-files document.
TEST(LargestFilesDocument, PathsOfAnyLengthAreWrittenWhole) {
    qd_scan_result* result = qd_scan_result_create();
    ASSERT_NE(result, nullptr);
    auto add = [&](qd_entry* parent, const std::string& name, bool is_dir, uint64_t size) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        e->is_dir = is_dir ? 1 : 0;
        e->size = size;
        qd_tree_set_name(e, result->name_arena, name.data(), static_cast<int32_t>(name.size()));
        if (parent) qd_tree_add_child(parent, e);
        return e;
    };
    result->root = add(nullptr, "/data", true, 0);
    std::string path = "/data";
    qd_entry* dir = result->root;
    std::string short_path;
    for (int level = 0; level < 40; level++) {
        std::string name(250, static_cast<char>('a' + level % 26));
        dir = add(dir, name, true, 0);
        path += "/" + name;
        // A second file near the top, so one document holds a very long path followed by a short
        // one, and a remnant of the first would show in the second.
        if (level == 0) {
            add(dir, "small", false, 1);
            short_path = path + "/small";
        }
    }
    add(dir, "deep.bin", false, 5);
    path += "/deep.bin";
    // 5 bytes for "/data", 40 times 251 for the levels and 9 for the file make 10,054.
    ASSERT_GT(path.size(), 10000u);
    char* text = qd_document_top_files(result, 2);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text),
              "[{\"path\":\"" + path + "\",\"size\":5},{\"path\":\"" + short_path + "\",\"size\":1}]");
    free(text);
    qd_scan_result_free(result);
}

// The tree document of a chain 50,000 levels deep, written on a thread with
// a 256 KiB stack; an excluded entry on the way is left out with its comma.
TEST(TreeDocument, AnyDepthOnASmallStack) {
    qd_scan_result* result = qd_scan_result_create();
    ASSERT_NE(result, nullptr);
    auto add = [&](qd_entry* parent, const char* name, bool is_dir, uint64_t size) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        e->is_dir = is_dir ? 1 : 0;
        e->size = size;
        // Nothing sums this tree, so the counts set here are what the document shows: 1 for a file
        // and 0 for each directory.
        e->file_count = is_dir ? 0 : 1;
        qd_tree_set_name(e, result->name_arena, name, static_cast<int32_t>(strlen(name)));
        if (parent) qd_tree_add_child(parent, e);
        return e;
    };
    constexpr int levels = 50000;
    result->root = add(nullptr, "/r", true, 0);
    qd_entry* d = result->root;
    for (int i = 0; i < levels; i++) {
        qd_entry* next = add(d, "d", true, 0);
        if (i == 7) {  // listed after "d": "x" excluded, then "s"
            add(d, "x", false, 9)->marks |= QD_MARK_EXCLUDED;
            add(d, "s", false, 3);
            // add() links at the head: order now s, x, d; put d first.
            d->first_child->next_sibling->next_sibling = nullptr;
            // The list now runs d, s, x. The writer has to come back for "s" after the whole deep
            // chain, and "x" at the end must leave no comma behind.
            next->next_sibling = d->first_child;
            d->first_child = next;
        }
        d = next;
    }
    add(d, "f", false, 1);
    // A thread body takes one pointer, so the input and the slot for the result travel together.
    // The job lies on this test's stack, which is fine because the thread is joined before it goes
    // out of scope.
    struct Job {
        const qd_scan_result* result;
        char* text;
    } job{result, nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 262,144 bytes over 50,000 levels is about 5 bytes a level, too little for even one call
    // frame each, so a writer that recursed would overflow.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->text = qd_document_tree(j->result);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    // The text may be read only after the join, which guarantees that the thread has stored it.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_NE(job.text, nullptr);
    const std::string open = "{\"name\":\"d\",\"size\":0,\"files\":0,\"is_dir\":true,\"children\":[";
    std::string want =
        "{\"path\":\"/r\",\"total_size\":0,\"total_files\":0,\"total_dirs\":0,\"scan_time_ms\":0.0,\"children\":[";
    for (int i = 0; i < levels; i++) want += open;
    want += "{\"name\":\"f\",\"size\":1,\"files\":1,\"is_dir\":false}";
    // Closes the levels from the innermost out. The entry made at i = 7 is the sibling of "s", so
    // "s" follows right after that level's closing brackets.
    for (int i = levels - 1; i >= 0; i--) {
        want += "]}";
        if (i == 7) want += ",{\"name\":\"s\",\"size\":3,\"files\":1,\"is_dir\":false}";
    }
    want += "]}";
    // Compared inside EXPECT_TRUE because the text is nearly 3 MB (57 bytes to open a level, 2 to
    // close it), and EXPECT_EQ would print both sides on a mismatch. The lengths are given
    // instead.
    EXPECT_TRUE(want == job.text) << strlen(job.text) << " bytes, not " << want.size();
    free(job.text);
    qd_scan_result_free(result);
}

}  // namespace
