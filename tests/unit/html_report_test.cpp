// The treemap report's data: how names are carried, what the pruning keeps,
// the measure, the legend, and the page around the data.
#include "formats/html_report.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/array.hpp"
#include "engine/tree.hpp"
#include "engine/usage.hpp"

namespace {

// Builds a scan result by hand, with no file system behind it. Entries and names are taken from
// the result's own arenas, and the destructor frees the result, so a pointer returned by add, dir
// or file must not be used once the Tree is gone.
struct Tree {
    qd_scan_result* result = qd_scan_result_create();
    qd_entry* root = nullptr;

    Tree() {
        // dir() allocates from result, which its member initialiser has already set. With a null
        // parent, add() links the entry to nothing, so the root is hooked into the result by hand.
        root = dir(nullptr, "root");
        result->root = root;
    }
    ~Tree() { qd_scan_result_free(result); }

    qd_entry* add(qd_entry* parent, const std::string& name, bool is_dir, uint64_t size, uint64_t disk) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        EXPECT_NE(e, nullptr);
        e->is_dir = is_dir ? 1 : 0;
        e->size = size;
        e->disk_usage = disk;
        // The name goes in with its length, not as a C string. The sizes set here are the entry's
        // own; what a directory holds is added up later, when data() calls qd_usage_finish.
        qd_tree_set_name(e, result->name_arena, name.data(), static_cast<int32_t>(name.size()));
        if (parent) qd_tree_add_child(parent, e);
        return e;
    }
    qd_entry* dir(qd_entry* parent, const std::string& name) { return add(parent, name, true, 0, 0); }
    // A disk value of 0 means "the same as size", so a file of nonzero size that takes no blocks
    // cannot be made this way. file(p, "big", 9899) gets 9899 for both, while "sparse" with
    // 1000000 and 4096 keeps them apart.
    qd_entry* file(qd_entry* parent, const std::string& name, uint64_t size, uint64_t disk = 0) {
        return add(parent, name, false, size, disk ? disk : size);
    }

    // The data with the given limits, after summing the tree.
    std::string data(const qd_html_limits& limits = QD_HTML_DEFAULT_LIMITS, int32_t measure = QD_MEASURE_APPARENT) {
        // The sums must be in place before the report reads the tree. Calling data() again sums
        // the same tree again, so tests that check disk totals ask for them on the first call.
        EXPECT_TRUE(qd_usage_finish(result));
        char* text = qd_html_report_data(result, measure, false, &limits);
        EXPECT_NE(text, nullptr);
        std::string s = text ? text : "";
        // The text is the caller's to free, so it is copied first. A null result turns into an
        // empty string, which parse() then reports as a failure.
        free(text);
        return s;
    }
};

// A reader for the data: JSON in which \udcNN (no high surrogate before it)
// stands for the byte NN; every other string decodes to UTF-8. Nesting is
// bounded by the caller's trees, so recursion is fine here.
struct Value {
    enum Kind { Null, Number, String, Array, Object } kind = Null;
    uint64_t number = 0;
    std::string text;
    // For an object, items holds the values and keys runs parallel to it: keys[i] names items[i].
    // For an array keys stays empty.
    std::vector<Value> items;
    std::vector<std::string> keys;

    // at() throws when the index is past the end, so a test that reaches for a tail left off its
    // node fails there instead of reading foreign memory.
    const Value& operator[](size_t i) const { return items.at(i); }
    const Value& get(const std::string& key) const {
        for (size_t i = 0; i < keys.size(); i++)
            if (keys[i] == key) return items[i];
        // Static, because a reference to it is returned: a missing key yields this shared Null
        // value. The references get() returns for present keys point into the parsed Value, which
        // must therefore outlive them.
        static const Value none;
        return none;
    }
};

// Reads the text in one forward pass, pos being the next unread byte. The first failure clears ok
// for good, and value() returns at once after that. No whitespace is accepted between tokens. The
// text is held by reference and must outlive the reader.
struct Reader {
    const std::string& s;
    size_t pos = 0;
    bool ok = true;

    // The assignment's value, false, is returned so that the call fits in front of a comma:
    // "return fail(), out" marks the failure and still hands back a value of the right type.
    bool fail() { return ok = false; }
    unsigned hex4() {
        if (pos + 4 > s.size()) return fail(), 0;
        unsigned v = static_cast<unsigned>(std::stoul(s.substr(pos, 4), nullptr, 16));
        pos += 4;
        return v;
    }
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // The shift binds tighter than | and &, so this is 0xC0 | (cp >> 6). For U+00E9 the
            // lead byte is 0xC0 | 3 = 0xC3 and the next is 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 63));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 63));
            out += static_cast<char>(0x80 | (cp & 63));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 63));
            out += static_cast<char>(0x80 | (cp >> 6 & 63));
            out += static_cast<char>(0x80 | (cp & 63));
        }
    }
    // Expects pos on the opening quote and leaves it just past the closing one. Object keys and
    // string values both come through here.
    std::string string() {
        std::string out;
        if (s[pos++] != '"') return fail(), out;
        while (pos < s.size() && s[pos] != '"') {
            char c = s[pos++];
            if (static_cast<unsigned char>(c) < 0x20) return fail(), out;  // control bytes go escaped
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = s[pos++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xDC80 && cp <= 0xDCFF)
                        out += static_cast<char>(cp - 0xDC00);
                    else if (cp >= 0xD800 && cp <= 0xDFFF)
                        return fail(), out;  // never written
                    else
                        utf8(out, cp);
                    break;
                }
                default: return fail(), out;
            }
        }
        // The loop also ends when the text runs out; only the closing quote makes the string
        // complete.
        if (pos >= s.size()) fail();
        pos++;
        return out;
    }
    Value value() {
        Value v;
        if (!ok || pos >= s.size()) return fail(), v;
        char c = s[pos];
        if (c == '"') {
            v.kind = Value::String;
            v.text = string();
        } else if (c == '[' || c == '{') {
            bool object = c == '{';
            v.kind = object ? Value::Object : Value::Array;
            pos++;
            while (ok && pos < s.size() && s[pos] != (object ? '}' : ']')) {
                // An element after the first must be preceded by a comma. A trailing comma fails
                // too: in "[1,]" the comma is consumed and value() then meets the bracket, which
                // starts no value.
                if (!v.items.empty()) {
                    if (s[pos++] != ',') return fail(), v;
                }
                if (object) {
                    v.keys.push_back(string());
                    if (s[pos++] != ':') return fail(), v;
                }
                v.items.push_back(value());
            }
            // Steps over the closing bracket. If the text ended before one came, this moves pos
            // beyond the end, and the position check in parse() catches it.
            pos++;
        } else if (c >= '0' && c <= '9') {
            v.kind = Value::Number;
            size_t end = pos;
            while (end < s.size() && s[end] >= '0' && s[end] <= '9') end++;
            // Only plain digits are taken, kept as a 64-bit integer so that large byte counts
            // compare exactly. A minus sign starts no value, and in "1.5" the dot is rejected as
            // the wrong separator.
            v.number = std::stoull(s.substr(pos, end - pos));
            pos = end;
        } else if (s.compare(pos, 4, "true") == 0 || s.compare(pos, 5, "false") == 0) {
            v.kind = Value::Number;  // a flag: 1 or 0
            v.number = c == 't';
            pos += c == 't' ? 4 : 5;
        } else {
            fail();
        }
        return v;
    }
};

// Success needs both a clean read and pos exactly at the end, so bytes after the value count as an
// error. The message quotes at most 200 bytes, since the data can run to megabytes.
Value parse(const std::string& text) {
    Reader r{text};
    Value v = r.value();
    EXPECT_TRUE(r.ok && r.pos == text.size()) << "not the data's JSON at byte " << r.pos << ": " << text.substr(0, 200);
    return v;
}

// Text then a number, built by appending (g++ 12 misreads "x" + std::string).
std::string named(const char* text, uint64_t n, const char* tail = "") {
    std::string s = text;
    s += std::to_string(n);
    s += tail;
    return s;
}

// Node shapes: a file [name, size, colour?], a directory [name, size, items,
// [children], smaller count, smaller size, flags] with zero tails left off.
std::vector<std::string> names_of(const Value& dir) {
    std::vector<std::string> names;
    // dir must be a directory node: index 3 is its list of children, and a file node ends before
    // it, where at() would throw.
    for (const Value& kid : dir[3].items) names.push_back(kid[0].text);
    return names;
}

}  // namespace

TEST(HtmlReportData, NamesAreCarriedAsTheScriptDecodesThem) {
    struct Case {
        const char* name;
        const char* encoded;
    };
    const Case cases[] = {
        {"</script>", "\"\\u003c/script>\""},
        {"<!--", "\"\\u003c!--\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\x01\x1f\n\t\r", "\"\\u0001\\u001f\\n\\t\\r\""},
        {"\x7f/", "\"\x7f/\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},   // valid two-byte UTF-8
        {"\xe2\x82\xac\x80", "\"\xe2\x82\xac\\udc80\""},  // the euro sign, then a stray byte
        {"\xf0\x9f\x8e\x89", "\"\xf0\x9f\x8e\x89\""},     // valid four-byte UTF-8
        {"\xff", "\"\\udcff\""},
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},                        // overlong "/"
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},  // above U+10FFFF
        {"\xe2\x82", "\"\\udce2\\udc82\""},                        // cut short
        {"\xc2", "\"\\udcc2\""},
    };
    for (const Case& c : cases) {
        Tree t;
        t.file(t.root, c.name, 10);
        std::string data = t.data();
        // The bracket before the name and ",10]" after it pin the whole node: the exact encoding,
        // the size, and no colour after them. The parse below then checks the opposite direction,
        // that decoding gives back the original bytes.
        std::string want = std::string("[") + c.encoded + ",10]";
        EXPECT_NE(data.find(want), std::string::npos)
            << "name " << testing::PrintToString(std::string(c.name)) << " in " << data;
        Value v = parse(data);
        ASSERT_EQ(v.get("root")[3].items.size(), 1u);
        EXPECT_EQ(v.get("root")[3][0][0].text, c.name);
    }
}

TEST(HtmlReportData, AnyBytesComeBackExactlyAndNoLessThanSignGoesIn) {
    // A fixed seed gives the same names on each run, so a failure can be repeated.
    std::mt19937 rng(20001224);
    Tree t;
    qd_entry* d = t.dir(t.root, "<b>dir</b>");
    std::vector<std::string> names;
    // 300 is also the number of children the default limits keep in one directory, as the test
    // with 400 files shows. With more files here the smallest would be pruned and the full
    // comparison below would fail.
    for (int i = 0; i < 300; i++) {
        std::string name;
        int len = 1 + static_cast<int>(rng() % 40);
        for (int k = 0; k < len; k++) {
            // Mostly the bytes that matter: markup, escapes, UTF-8 leads and continuations.
            static const char interesting[] = "<>&\"'\\/\n\t\x01\x7f\x80\xbf\xc2\xc3\xe0\xed\xef\xf0\xf4\xf5\xff.a";
            // Two draws in three come from the list. Subtracting one from sizeof leaves out the
            // literal's terminator, and 1 + rng() % 255 gives 1 to 255, so no name holds a zero
            // byte.
            char b = rng() % 3 ? interesting[rng() % (sizeof interesting - 1)] : static_cast<char>(1 + rng() % 255);
            name += b;
        }
        name += std::to_string(i);  // distinct
        names.push_back(name);
        // Sizes rise with i, from 1000 to 1299, so the report's order, largest first, is the
        // reverse of the order of creation.
        t.file(d, names.back(), 1000 + static_cast<uint64_t>(i));
    }
    std::string data = t.data();
    // Covers the directory's name and the text around the names as well: with no "<" anywhere, an
    // HTML parser can find neither a tag nor a comment inside the data.
    EXPECT_EQ(data.find('<'), std::string::npos);
    Value v = parse(data);
    std::vector<std::string> got = names_of(v.get("root")[3][0]);
    std::vector<std::string> want(names.rbegin(), names.rend());  // largest first
    EXPECT_EQ(got, want);
    EXPECT_EQ(v.get("root")[3][0][0].text, "<b>dir</b>");
}

TEST(HtmlReportData, EachDirectoryKeepsItsLargestChildrenAndSumsTheRest) {
    Tree t;
    qd_entry* many = t.dir(t.root, "many");
    for (uint64_t i = 1; i <= 400; i++) t.file(many, named("f", i), i * 1000);
    // Less than the 80,200,000 bytes in "many", so "many" comes first at the root and its node is
    // root[3][0].
    t.file(t.root, "alone", 50000000);
    qd_html_limits limits = QD_HTML_DEFAULT_LIMITS;
    limits.min_share_denominator = 100000;  // 802 bytes: the share never decides here
    Value v = parse(t.data(limits));
    const Value& root = v.get("root");
    ASSERT_EQ(names_of(root), (std::vector<std::string>{"many", "alone"}));
    const Value& d = root[3][0];
    ASSERT_EQ(d[3].items.size(), 300u);
    EXPECT_EQ(d[3][0][0].text, "f400");
    EXPECT_EQ(d[3][299][0].text, "f101");
    ASSERT_EQ(d.items.size(), 6u);
    // The files left out run from 1000 to 100,000 bytes and sum to 5,050,000. The directory's own
    // size and item count still cover all 400, so pruning changes what is listed, not the totals.
    EXPECT_EQ(d[4].number, 100u);
    EXPECT_EQ(d[5].number, 1000u * 100 * 101 / 2);  // f1..f100
    EXPECT_EQ(d[1].number, 1000u * 400 * 401 / 2);
    EXPECT_EQ(d[2].number, 400u);
    EXPECT_EQ(root.items.size(), 4u) << "nothing left out at the root";
    // Two entries at the root and the 300 files kept in "many"; the root itself is not counted.
    EXPECT_EQ(v.get("shown").number, 302u);
}

TEST(HtmlReportData, EntriesAreTakenLargestFirstAcrossTheWholeTree) {
    Tree t;
    qd_entry* a = t.dir(t.root, "a");
    qd_entry* b = t.dir(t.root, "b");
    // "a" totals 270 and "b" 180, so the order over the whole tree is a, b, a100, b95, a90, b85,
    // a80. A limit of 4 tiles takes the first four of these, one file from each directory; the
    // root uses up no tile.
    for (uint64_t s : {100, 90, 80}) t.file(a, named("a", s), s);
    for (uint64_t s : {95, 85}) t.file(b, named("b", s), s);
    struct Case {
        uint32_t tiles;
        std::vector<std::string> in_a, in_b;
    };
    const Case cases[] = {
        {2, {}, {}},
        {3, {"a100"}, {}},
        {4, {"a100"}, {"b95"}},
        {6, {"a100", "a90"}, {"b95", "b85"}},
        {100, {"a100", "a90", "a80"}, {"b95", "b85"}},
    };
    for (const Case& c : cases) {
        // The fields are the share's denominator, the children per directory, the tiles and the
        // data bytes. 450 / 1000000 rounds down to 0, so the share cuts nothing and the tile count
        // alone decides.
        qd_html_limits limits = {1000000, 300, c.tiles, 1000000};
        Value v = parse(t.data(limits));
        const Value& root = v.get("root");
        ASSERT_EQ(names_of(root), (std::vector<std::string>{"a", "b"})) << c.tiles;
        EXPECT_EQ(names_of(root[3][0]), c.in_a) << c.tiles;
        EXPECT_EQ(names_of(root[3][1]), c.in_b) << c.tiles;
        EXPECT_EQ(v.get("shown").number, 2 + c.in_a.size() + c.in_b.size());
    }
}

TEST(HtmlReportData, EntriesBelowTheShareOfTheTotalStayOut) {
    Tree t;
    t.file(t.root, "big", 9899);
    t.file(t.root, "edge", 100);  // exactly 1/100 of the total, rounded down
    t.file(t.root, "small", 99);
    qd_entry* empty = t.dir(t.root, "empty");
    t.file(empty, "zero", 0);
    qd_html_limits limits = {100, 300, 1000, 1000000};
    Value v = parse(t.data(limits));
    const Value& root = v.get("root");
    // 10098 / 100 rounds down to 100. "edge", at exactly 100, is not below the share and stays,
    // while "small" misses it by one byte.
    EXPECT_EQ(v.get("total").number, 10098u);
    EXPECT_EQ(names_of(root), (std::vector<std::string>{"big", "edge"}));
    // The count is of direct children: "empty" adds one to it, and the file inside adds nothing
    // more.
    EXPECT_EQ(root[4].number, 2u);  // small and empty
    EXPECT_EQ(root[5].number, 99u);
}

TEST(HtmlReportData, StaysWithinItsByteBudgetWhateverTheNames) {
    Tree t;
    std::string long_name(250, '<');  // six bytes each once escaped
    // 40,000 files whose names take at least 1500 bytes each once escaped. About 133 of them fill
    // 200,000 bytes, so the byte budget is what ends the list.
    for (int d = 0; d < 20; d++) {
        qd_entry* dir = t.dir(t.root, named("d", static_cast<uint64_t>(d)));
        for (int f = 0; f < 2000; f++) t.file(dir, long_name + std::to_string(f), 1000 + static_cast<uint64_t>(f));
    }
    qd_html_limits limits = QD_HTML_DEFAULT_LIMITS;
    limits.max_data_bytes = 200000;
    std::string data = t.data(limits);
    EXPECT_LE(data.size(), 200000u + 4096u);
    // A lower bound as well, so that a writer which stops far too early, or writes almost nothing,
    // does not pass.
    EXPECT_GT(data.size(), 150000u);
    Value v = parse(data);
    // Each directory's sum is in the millions while no file exceeds 2999 bytes, so the 20
    // directories are taken first. A count above 20 shows that files got in too.
    EXPECT_GT(v.get("shown").number, 20u);
}

TEST(HtmlReportData, DefaultLimitsBoundAMillionEntries) {
    Tree t;
    std::mt19937_64 rng(7);
    // 1000 directories of 1000 files each, sizes spread over four decades.
    for (int d = 0; d < 1000; d++) {
        qd_entry* dir = t.dir(t.root, named("directory-", static_cast<uint64_t>(d)));
        for (int f = 0; f < 1000; f++) {
            uint64_t size = 1000 + rng() % 10000000;
            t.file(dir, named("file-with-a-name-", static_cast<uint64_t>(f), f % 3 ? ".dat" : ".log"), size);
        }
    }
    std::string data = t.data();
    EXPECT_LE(data.size(), QD_HTML_DEFAULT_LIMITS.max_data_bytes + 4096);
    Value v = parse(data);
    EXPECT_LE(v.get("shown").number, QD_HTML_DEFAULT_LIMITS.max_tiles);
    // The file count describes the whole scan, not the part shown, so it must stay at a million
    // however much is pruned.
    EXPECT_EQ(v.get("files").number, 1000000u);
}

TEST(HtmlReportData, AChainDeeperThanAnyStackIsWrittenWithoutRecursion) {
    Tree t;
    qd_entry* d = t.root;
    for (int i = 0; i < 100000; i++) d = t.dir(d, "d");
    // The leaf's 4096 bytes are the total of each directory above it, so every level holds the
    // full share and the share limit cannot cut the chain.
    t.file(d, "leaf", 4096);
    std::string data = t.data();
    // Balanced, and far deeper than a recursive writer would survive.
    int64_t depth = 0, deepest = 0;
    // parse() calls itself for each level, so it is no use at this depth. Instead the brackets are
    // counted in a flat scan, leaving out those inside strings.
    bool in_string = false;
    for (size_t i = 0; i < data.size(); i++) {
        char c = data[i];
        if (in_string) {
            // Skips the byte after a backslash, so that an escaped quote does not end the string.
            if (c == '\\')
                i++;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            depth--;
        }
    }
    EXPECT_EQ(depth, 0);
    // A directory node opens two brackets, its own and its child list's, so 40,000 stands for
    // about 20,000 levels. The limits may stop the chain before its 100,000th level, hence no
    // exact depth.
    EXPECT_GT(deepest, 40000);
}

TEST(HtmlReportData, FollowsTheMeasure) {
    Tree t;
    // By apparent size this file is far larger than "dense", by blocks it is half as large, so the
    // two measures must give opposite orders as well as different totals.
    t.file(t.root, "sparse", 1000000, 4096);
    t.file(t.root, "dense", 8192, 8192);
    Value disk = parse(
        t.data(QD_HTML_DEFAULT_LIMITS, QD_MEASURE_DISK));  // first: summing twice adds a directory's own blocks twice
    EXPECT_EQ(disk.get("measure").text, "disk usage");
    EXPECT_EQ(disk.get("total").number, 4096u + 8192u);
    EXPECT_EQ(names_of(disk.get("root")), (std::vector<std::string>{"dense", "sparse"}));
    Value apparent = parse(t.data(QD_HTML_DEFAULT_LIMITS, QD_MEASURE_APPARENT));
    EXPECT_EQ(apparent.get("measure").text, "apparent size");
    EXPECT_EQ(apparent.get("si").number, 0u);
    EXPECT_EQ(apparent.get("total").number, 1008192u);
    EXPECT_EQ(names_of(apparent.get("root")), (std::vector<std::string>{"sparse", "dense"}));
}

TEST(HtmlReportData, ExcludedEntriesCountForNothing) {
    Tree t;
    t.file(t.root, "kept", 100);
    qd_entry* ex = t.dir(t.root, "cache");
    t.file(ex, "inside", 1000000);
    // The mark is set on the directory alone, and "inside" carries none, so this also checks that
    // exclusion covers what lies below. Marks have to be set before data() sums the tree.
    ex->marks = QD_MARK_EXCLUDED;
    qd_entry* exf = t.file(t.root, "skipped.log", 500);
    exf->marks = QD_MARK_EXCLUDED;
    Value v = parse(t.data());
    const Value& root = v.get("root");
    EXPECT_EQ(names_of(root), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(root.items.size(), 4u) << "no smaller-items pair: nothing else counted";
    EXPECT_EQ(v.get("legend").items.size(), 0u) << "no extension from an excluded file";
}

TEST(HtmlReportData, LegendHoldsTheLargestExtensionsAndColoursTheirFiles) {
    Tree t;
    // Extensions e0..e11 with e0 the largest; one name without an extension,
    // one starting with its only dot.
    for (int e = 0; e < 12; e++)
        for (int k = 0; k < 2; k++)
            t.file(t.root, named(named("f", static_cast<uint64_t>(k), ".e").c_str(), static_cast<uint64_t>(e)),
                   static_cast<uint64_t>(1000 - 10 * e - k));
    // These two are the largest files, so if either name were taken to have an extension it would
    // head the legend and shift all the indexes.
    t.file(t.root, "Makefile", 5000);
    t.file(t.root, ".bashrc", 4000);
    Value v = parse(t.data());
    const Value& legend = v.get("legend");
    ASSERT_EQ(legend.items.size(), static_cast<size_t>(QD_HTML_LEGEND_SIZE));
    for (int e = 0; e < QD_HTML_LEGEND_SIZE; e++) {
        EXPECT_EQ(legend[e][0].text, named(".e", static_cast<uint64_t>(e)));
        // The two files of extension e hold 1000 - 10e and one byte less. For e = 3 that is 970 +
        // 969 = 1939, or 2 * 970 - 1.
        EXPECT_EQ(legend[e][1].number, 2u * (1000 - 10 * e) - 1);
        EXPECT_EQ(legend[e][2].number, 2u);
    }
    for (const Value& node : v.get("root")[3].items) {
        const std::string& name = node[0].text;
        size_t dot = name.rfind('.');
        // Skips the dot and the "e": "f1.e7" has its dot at 2, so the text from 4 on is "7". Names
        // without an extension get -1.
        int ext = dot == std::string::npos || dot == 0 ? -1 : std::stoi(name.substr(dot + 2));
        if (ext >= 0 && ext < QD_HTML_LEGEND_SIZE) {
            // The third field is the legend index, and it is present for index 0 too, unlike the
            // zero tails that a directory drops.
            ASSERT_EQ(node.items.size(), 3u) << name;
            EXPECT_EQ(node[2].number, static_cast<uint64_t>(ext)) << name;
        } else {
            EXPECT_EQ(node.items.size(), 2u) << name << " takes the neutral colour";
        }
    }
}

// A photo with two names in two folders takes its blocks once: the legend
// counts it once, as the header's total does, in either measure.
TEST(HtmlReportData, AHardLinkedFileCountsOnceInTheLegend) {
    Tree t;
    qd_entry* a = t.dir(t.root, "a");
    qd_entry* b = t.dir(t.root, "b");
    qd_entry* names[] = {t.file(a, "p.jpg", 90000, 94208), t.file(b, "p.jpg", 90000, 94208)};
    t.file(a, "n.txt", 100, 4096);
    for (qd_entry* e : names) {
        e->marks |= QD_MARK_HARD_LINK;
        void* items = t.result->links;
        // The reserve call works on a void pointer and may move the array, so the links pointer
        // goes through a local and is stored back before the new record is written.
        ASSERT_TRUE(qd_array_reserve(&items, &t.result->link_cap, t.result->link_count + 1, sizeof(qd_link_name)));
        t.result->links = static_cast<qd_link_name*>(items);
        // Both records carry the same pair, 3 and 99, and differ in the entry alone: that makes
        // them two names of one file.
        t.result->links[t.result->link_count++] = qd_link_name{3, 99, e};
    }
    Value disk = parse(t.data(QD_HTML_DEFAULT_LIMITS, QD_MEASURE_DISK));
    // 98,304 in all. Counting both names would give 192,512.
    EXPECT_EQ(disk.get("total").number, 94208u + 4096u);
    const Value& legend = disk.get("legend");
    ASSERT_EQ(legend.items.size(), 2u);
    EXPECT_EQ(legend[0][0].text, ".jpg");
    EXPECT_EQ(legend[0][1].number, 94208u);
    EXPECT_EQ(legend[0][2].number, 1u);
    Value apparent = parse(t.data(QD_HTML_DEFAULT_LIMITS, QD_MEASURE_APPARENT));
    EXPECT_EQ(apparent.get("legend")[0][1].number, 90000u);
    EXPECT_EQ(apparent.get("legend")[0][2].number, 1u);
}

TEST(HtmlReportData, UnreadAndUnenteredDirectoriesCarryTheirMarks) {
    Tree t;
    qd_entry* bad = t.dir(t.root, "locked");
    bad->marks = QD_MARK_READ_ERROR;
    t.file(bad, "seen", 10);
    qd_entry* other = t.dir(t.root, "mnt");
    other->marks = QD_MARK_OTHER_FS;
    other->disk_usage = other->size = 0;
    t.file(t.root, "f", 1);
    // The total is 11 bytes, so the share rounds down to 0, and still "mnt" is left out below: an
    // entry of size 0 is not listed even when no share stands in its way.
    qd_html_limits limits = {1000000, 300, 1000, 1000000};
    Value v = parse(t.data(limits));
    const Value& locked = v.get("root")[3][0];
    ASSERT_EQ(locked[0].text, "locked");
    // The flags come last, at index 6, so the smaller-items count and size before them have to be
    // written whatever they hold.
    ASSERT_EQ(locked.items.size(), 7u);
    EXPECT_EQ(locked[6].number, static_cast<uint64_t>(QD_MARK_READ_ERROR));
    EXPECT_EQ(v.get("root").items.size(), 6u) << "the root has its smaller items (mnt, empty) and no marks";
}

TEST(HtmlReportWrite, ThePageHoldsTheDataBetweenItsOwnScriptsAndReportsWriteErrors) {
    Tree t;
    t.file(t.root, "</script><script>alert(1)</script>", 10);
    // data() is not used here, so the sums must be made before the page is written.
    ASSERT_TRUE(qd_usage_finish(t.result));
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    ASSERT_NE(mem, nullptr);
    ASSERT_TRUE(qd_html_report_write(mem, t.result, QD_MEASURE_DISK, false));
    // The stream's buffer and length are settled once it is closed, and the buffer is then the
    // test's to free.
    fclose(mem);
    std::string page(buf, len);
    free(buf);
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("Content-Security-Policy"), std::string::npos);
    EXPECT_NE(page.find("default-src 'none'"), std::string::npos);
    const std::string open = "<script type=\"application/json\" id=\"qd-data\">{\"path\":\"root\"";
    size_t at = page.find(open);
    ASSERT_NE(at, std::string::npos);
    // The first closing script tag after the data opens must be the data's own. If the file's name
    // went in unescaped, this would find the tag inside the name, and the text checked two lines
    // down would differ.
    size_t end = page.find("</script>", at);
    EXPECT_EQ(page.find("</script>", end + 1) != std::string::npos, true);
    EXPECT_EQ(page.substr(end, 17), "</script>\n<script");
    EXPECT_EQ(page.find("http:"), std::string::npos);
    EXPECT_EQ(page.find("https:"), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");

    // On Linux, writes to this device fail with ENOSPC; where it cannot be opened, the check is
    // skipped. stdio buffers output, so the error may show up at a flush, and the call has to
    // notice it before returning. errno is cleared first so that an older value cannot pass.
    FILE* full = fopen("/dev/full", "w");
    if (full) {
        errno = 0;
        EXPECT_FALSE(qd_html_report_write(full, t.result, QD_MEASURE_DISK, false));
        EXPECT_EQ(errno, ENOSPC);
        fclose(full);
    }
}
