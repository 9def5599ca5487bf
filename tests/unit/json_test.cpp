// The JSON builder: growth, invariants, escaping, number formatting, and what
// the reports hand out when the builder cannot grow.
//
// This program is linked with realloc wrapped (see tests/CMakeLists.txt), so
// it can count the builder's reallocations and make them fail.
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

int g_reallocs = 0;
size_t g_fail_above = 0;  // reallocations to more than this many bytes fail; 0: none fail

}  // namespace

extern "C" void* __real_realloc(void* ptr, size_t size);
extern "C" void* __wrap_realloc(void* ptr, size_t size) {
    g_reallocs++;
    if (g_fail_above != 0 && size > g_fail_above) return nullptr;
    return __real_realloc(ptr, size);
}

namespace {

// Makes every reallocation above `bytes` fail while it lives.
struct FailingRealloc {
    explicit FailingRealloc(size_t bytes) { g_fail_above = bytes; }
    ~FailingRealloc() { g_fail_above = 0; }
};

struct Builder {
    json_builder jb{};
    Builder() {
        if (!qd_json_start(&jb)) throw std::runtime_error("builder");
    }
    ~Builder() { free(jb.buf); }
    std::string text() const { return std::string(jb.buf, jb.len); }
};

void expect_invariants(const json_builder& jb) {
    EXPECT_EQ(jb.buf[jb.len], '\0');
    EXPECT_LE(jb.len + 2, jb.cap);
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
    jb_append_escaped(&b.jb, text.c_str());
    return b.text();
}

// ----------------------------------------------------------------- growth

TEST(JsonBuilder, StartsEmptyWith4096Bytes) {
    Builder b;
    EXPECT_EQ(b.jb.cap, 4096u);
    EXPECT_EQ(b.jb.len, 0u);
    EXPECT_EQ(b.jb.buf[0], '\0');
}

TEST(JsonBuilder, Holds4094BytesAndDoublesOnThe4095th) {
    for (bool through_char : {false, true}) {
        Builder b;
        std::string chunk(4094, 'a');
        g_reallocs = 0;
        jb_append(&b.jb, chunk.c_str());
        EXPECT_EQ(b.jb.cap, 4096u);
        EXPECT_EQ(g_reallocs, 0);
        if (through_char)
            jb_append_char(&b.jb, 'b');
        else
            jb_append(&b.jb, "b");
        EXPECT_EQ(b.jb.cap, 8192u);
        EXPECT_EQ(g_reallocs, 1);
        chunk += 'b';
        EXPECT_EQ(b.text(), chunk);
        expect_invariants(b.jb);
    }
}

TEST(JsonBuilder, OneLargeAppendDoublesRepeatedlyButReallocatesOnce) {
    Builder b;
    std::string big(20000, 'x');
    g_reallocs = 0;
    jb_append(&b.jb, big.c_str());
    EXPECT_EQ(b.jb.cap, 32768u);
    EXPECT_EQ(g_reallocs, 1);
    EXPECT_EQ(b.text(), big);
    expect_invariants(b.jb);
}

TEST(JsonBuilder, CharAppendsFillExactlyToTheLimit) {
    Builder b;
    for (int i = 0; i < 4094; i++) jb_append_char(&b.jb, 'a' + i % 26);
    EXPECT_EQ(b.jb.cap, 4096u);
    jb_append_char(&b.jb, 0x1FF);  // only the low 8 bits are stored
    EXPECT_EQ(b.jb.cap, 8192u);
    EXPECT_EQ(static_cast<unsigned char>(b.jb.buf[4094]), 0xFFu);
    expect_invariants(b.jb);
}

TEST(JsonBuilder, InvariantsHoldAfterEveryAppend) {
    std::mt19937 rng(3);
    Builder b;
    std::string model;
    for (int i = 0; i < 3000; i++) {
        switch (rng() % 3) {
            case 0: {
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
            default: jb_append(&b.jb, ""); break;
        }
        ASSERT_EQ(b.jb.len, model.size());
        ASSERT_EQ(b.jb.buf[b.jb.len], '\0');
        // The capacity is the smallest doubling of 4096 that keeps a byte
        // free beyond the terminator.
        uint64_t want = 4096;
        while (!(b.jb.len + 1 < want)) want *= 2;
        ASSERT_EQ(b.jb.cap, want);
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
        for (char& c : text) c = static_cast<char>(rng() % 4 == 0 ? 1 + rng() % 255 : 'a' + rng() % 26);
        jb_append_escaped(&b.jb, text.c_str());
        std::string want;
        for (unsigned char c : text) want += expected_escape(c);
        model += in_quotes(want);
        ASSERT_EQ(b.text(), model);
        uint64_t cap = 4096;
        while (!(b.jb.len + 1 < cap)) cap *= 2;
        ASSERT_EQ(b.jb.cap, cap);
        ASSERT_EQ(b.jb.buf[b.jb.len], '\0');
    }
}

TEST(JsonEscape, LongEscapedTextGrowsTheBuffer) {
    std::string text(5000, '\x01');
    Builder b;
    jb_append_escaped(&b.jb, text.c_str());
    EXPECT_EQ(b.jb.len, 2 + 6 * 5000u);
    EXPECT_EQ(b.jb.cap, 32768u);
    expect_invariants(b.jb);
}

// ---------------------------------------------------------------- numbers

TEST(JsonNumbers, UnsignedDecimal) {
    const struct {
        uint64_t value;
        const char* want;
    } cases[] = {{0, "0"}, {7, "7"}, {1500, "1500"}, {UINT64_MAX, "18446744073709551615"}};
    for (const auto& c : cases) {
        char out[32];
        qd_json_format_u64(c.value, out);
        EXPECT_STREQ(out, c.want);
    }
}

TEST(JsonNumbers, OneDecimalLikePrintfInTheCLocale) {
    for (double v : {0.0, 3.0, 1523.0, 0.05, 2.25, 2.35, 99.95, 123456789.0, 1e15}) {
        char want[64], out[64];
        snprintf(want, sizeof want, "%.1f", v);
        qd_json_format_fixed1(v, out, sizeof out);
        EXPECT_STREQ(out, want) << v;
    }
}

// ------------------------------------------------- reports when growth fails

TEST(JsonBuilder, FailedGrowthKeepsTheTextWholeAndRefusesLaterAppends) {
    Builder b;
    jb_append(&b.jb, "[1");
    {
        FailingRealloc fail(4096);
        std::string big(5000, 'x');
        jb_append(&b.jb, big.c_str());
        jb_append_char(&b.jb, ',');
    }
    jb_append(&b.jb, "2]");  // refused too: the text is known to be incomplete
    EXPECT_TRUE(b.jb.failed);
    EXPECT_EQ(b.jb.cap, 4096u);
    EXPECT_EQ(b.text(), "[1");
    expect_invariants(b.jb);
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
        if (level == 0) {
            add(dir, "small", false, 1);
            short_path = path + "/small";
        }
    }
    add(dir, "deep.bin", false, 5);
    path += "/deep.bin";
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
            next->next_sibling = d->first_child;
            d->first_child = next;
        }
        d = next;
    }
    add(d, "f", false, 1);
    struct Job {
        const qd_scan_result* result;
        char* text;
    } job{result, nullptr};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->text = qd_document_tree(j->result);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_NE(job.text, nullptr);
    const std::string open = "{\"name\":\"d\",\"size\":0,\"files\":0,\"is_dir\":true,\"children\":[";
    std::string want =
        "{\"path\":\"/r\",\"total_size\":0,\"total_files\":0,\"total_dirs\":0,\"scan_time_ms\":0.0,\"children\":[";
    for (int i = 0; i < levels; i++) want += open;
    want += "{\"name\":\"f\",\"size\":1,\"files\":1,\"is_dir\":false}";
    for (int i = levels - 1; i >= 0; i--) {
        want += "]}";
        if (i == 7) want += ",{\"name\":\"s\",\"size\":3,\"files\":1,\"is_dir\":false}";
    }
    want += "]}";
    EXPECT_TRUE(want == job.text) << strlen(job.text) << " bytes, not " << want.size();
    free(job.text);
    qd_scan_result_free(result);
}

// A finished scan of a directory whose documents all outgrow 4096 bytes, for
// the reports' fallback documents.
class FinishedScan : public ::testing::Test {
   protected:
    void SetUp() override {
        for (int i = 0; i < 200; i++) {
            char name[64];
            snprintf(name, sizeof name, "file-with-a-long-name-%03d.e%03d", i, i);
            dir_.file(name, static_cast<uint64_t>(i));
        }
        id_ = disk_scan(dir_.path().c_str(), 0, 0);
        ASSERT_GE(id_, 0);
        ASSERT_EQ(qdt::wait_for_scan(id_), QD_SCAN_DONE);
    }
    void TearDown() override { disk_free(id_); }
    qdt::TempDir dir_;
    int id_ = -1;
};

TEST_F(FinishedScan, TreeReportIsTheOutOfMemoryObjectForGood) {
    {
        FailingRealloc fail(4096);
        EXPECT_STREQ(disk_scan_result(id_), "{\"error\":\"out of memory\"}");
    }
    const char* again = disk_scan_result(id_);
    EXPECT_STREQ(again, "{\"error\":\"out of memory\"}");
}

TEST_F(FinishedScan, ExtensionReportIsAnEmptyArrayForGood) {
    const char* first;
    {
        FailingRealloc fail(4096);
        first = disk_get_extensions(id_);
        EXPECT_STREQ(first, "[]");
    }
    EXPECT_EQ(disk_get_extensions(id_), first);
}

TEST_F(FinishedScan, LargestFilesReportIsEmptyThenBuiltAgain) {
    {
        FailingRealloc fail(4096);
        EXPECT_STREQ(disk_get_top(id_, 200), "[]");
    }
    const char* text = disk_get_top(id_, 200);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(strlen(text), 4096u);
    EXPECT_EQ(text[strlen(text) - 1], ']');
}

// A done slot whose record has lost its root: the reports' fallback documents.
TEST_F(FinishedScan, DoneSlotWithoutARootGivesTheFallbackDocuments) {
    qd_scan_result* result = g_scans[id_].result;
    ASSERT_NE(result, nullptr);
    qd_entry* root = result->root;
    result->root = nullptr;
    const char* tree = disk_scan_result(id_);
    EXPECT_STREQ(tree, "{\"error\":\"no result\"}");
    EXPECT_STREQ(disk_get_top(id_, 5), "[]");
    const char* ext = disk_get_extensions(id_);
    EXPECT_STREQ(ext, "[]");
    result->root = root;
    // Both documents are kept for the slot; the largest files are looked up afresh.
    EXPECT_EQ(disk_scan_result(id_), tree);
    EXPECT_EQ(disk_get_extensions(id_), ext);
    EXPECT_NE(std::string(disk_get_top(id_, 5)), "[]");
}

}  // namespace
