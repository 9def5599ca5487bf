// The ncdu-format importer: the mapping of fields to entries and marks, names
// with escapes and raw bytes, compressed input, deep nesting, several files
// under one root, and a clear place and reason for every bad file.
#include "formats/ncdu_import.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/usage.hpp"
#include "fixture.hpp"

namespace {

const std::string HEAD = "[1,2,{\"progname\":\"t\",\"timestamp\":1700000000},\n";

// One import from memory, run by the constructor. The object owns its result, and the destructor
// frees it whether or not the import worked, so a test that leaves early at an ASSERT leaks
// nothing. A copy would free the same result twice, so the tests construct it in place.
struct Imported {
    qd_scan_result* result = qd_scan_result_create();
    qd_import_error err = {};
    qd_import_info info = {};
    bool ok = false;

    explicit Imported(const std::string& text) {
        // A failed import is not an error here: ok and err are kept for the test to judge, since
        // the bad-file tests need exactly that. The usage pass runs only over a completed tree,
        // before a test reads sums from it.
        ok = qd_import_ncdu_memory(result, nullptr, text.data(), text.size(), 0, &info, &err);
        if (ok) {
            EXPECT_TRUE(qd_usage_finish(result));
        }
    }
    ~Imported() { qd_scan_result_free(result); }
    const qd_entry* at(const std::string& rel) const { return qdt::find_entry(result, rel); }
    std::string name(const qd_entry* e) const { return qd_tree_get_name(e, result->name_arena); }
};

TEST(NcduImport, MapsSizesKindsAndOrder) {
    // The brackets decide what is a directory: "empty" holds nothing but its own info and is still
    // one. The last entry carries an unknown key with nested arrays, an exponent, a negative
    // number and a null, all of which have to be stepped over without disturbing the entry.
    Imported t(HEAD +
               "[{\"name\":\"/data\",\"asize\":4096,\"dsize\":4096,\"dev\":7},\n"
               "{\"name\":\"b\",\"asize\":10,\"dsize\":4096},\n"
               "[{\"name\":\"sub\",\"asize\":4096,\"dsize\":8192},{\"name\":\"c\",\"asize\":5,\"dsize\":512}],\n"
               "[{\"name\":\"empty\",\"dsize\":4096}],\n"
               "{\"name\":\"a\",\"asize\":1,\"mtime\":5,\"uid\":0,\"extra\":[{\"deep\":[1,2.5e3,-3,null,true]}]}]]\n");
    ASSERT_TRUE(t.ok) << t.err.what;
    EXPECT_EQ(t.name(t.result->root), "/data");
    // Children keep the order of the file; they are not sorted by name or size, or "a" would not
    // come last.
    EXPECT_EQ(qdt::child_names(t.result, t.result->root), (std::vector<std::string>{"b", "sub", "empty", "a"}));
    EXPECT_TRUE(t.info.has_timestamp);
    EXPECT_EQ(t.info.timestamp, 1700000000u);
    // A directory's own asize is not counted; its own dsize is.
    EXPECT_EQ(t.result->total_size, 16u);
    // The files are b, c and a. The directories are sub and empty: the root is not counted among
    // them.
    EXPECT_EQ(t.result->total_files, 3u);
    EXPECT_EQ(t.result->total_dirs, 2u);
    // In file order: the root's 4096, b's 4096, sub's own 8192, c's 512 and empty's 4096, which
    // makes 20992. The entry "a" gives no dsize and adds nothing.
    EXPECT_EQ(t.result->total_disk_usage, 4096u + 4096 + 8192 + 512 + 4096);
    EXPECT_EQ(t.at("sub")->size, 5u);
    EXPECT_EQ(t.at("sub")->disk_usage, 8192u + 512);
    EXPECT_TRUE(t.at("empty")->is_dir);
    EXPECT_FALSE(t.at("a")->is_dir);
    EXPECT_EQ(t.at("sub/c")->depth, 2);
    // The modification time an export gives (gdu, ncdu -e) is the entry's.
    EXPECT_EQ(t.at("a")->mtime, 5u);
    EXPECT_EQ(t.at("b")->mtime, 0u) << "none given: not known";
}

TEST(NcduImport, ModificationTimesAsAScanKeepsThem) {
    struct Row {
        const char* mtime;
        uint32_t kept;
    };
    // Times are kept in 32 unsigned bits and limited at both ends rather than wrapped: 99999999999
    // is above 4294967295 and becomes that maximum, and -5 becomes 0, the same value as a time
    // that was not given.
    const Row rows[] = {{"1798187922", 1798187922u}, {"0", 0u}, {"99999999999", UINT32_MAX}, {"-5", 0u}};
    for (const Row& row : rows) {
        // The same time is put on the root's info and on a file, since a directory's info object
        // and a file's object must both be limited.
        Imported t(HEAD + "[{\"name\":\"r\",\"mtime\":" + row.mtime + "},{\"name\":\"x\",\"mtime\":" + row.mtime +
                   "}]]");
        ASSERT_TRUE(t.ok) << row.mtime << ": " << t.err.what;
        EXPECT_EQ(t.result->root->mtime, row.kept) << row.mtime;
        EXPECT_EQ(t.at("x")->mtime, row.kept) << row.mtime;
    }
}

// The program that wrote the file, as it says: escapes decoded, a long text
// cut rather than refused, a value of another type left unsaid.
TEST(NcduImport, ProgramNameAndVersion) {
    const std::string root = "[{\"name\":\"/r\"}]]\n";
    struct {
        const char* meta;
        const char* progname;
        const char* progver;
    } cases[] = {
        {"{\"progname\":\"ncdu\",\"progver\":\"2.3\",\"timestamp\":1}", "ncdu", "2.3"},
        {"{\"progver\":\"1.\\u00e9\"}", "", "1.\xC3\xA9"},
        {"{\"progname\":7,\"progver\":[\"x\"]}", "", ""},
        {"{}", "", ""},
    };
    for (const auto& c : cases) {
        Imported t(std::string("[1,2,") + c.meta + ",\n" + root);
        ASSERT_TRUE(t.ok) << c.meta << ": " << t.err.what;
        EXPECT_STREQ(t.info.progname, c.progname) << c.meta;
        EXPECT_STREQ(t.info.progver, c.progver) << c.meta;
    }
    Imported t("[1,2,{\"progname\":\"" + std::string(200, 'p') + "\"},\n" + root);
    ASSERT_TRUE(t.ok) << t.err.what;
    // One byte of the buffer is for the terminating NUL, so QD_IMPORT_PROG_TEXT - 1 letters
    // remain. The 200 letters written above must stay more than that, or nothing is cut and the
    // comparison fails.
    EXPECT_EQ(std::string(t.info.progname), std::string(QD_IMPORT_PROG_TEXT - 1, 'p'));
}

TEST(NcduImport, MarksAndHardLinks) {
    // The device is given on directories and holds for what lies inside them: l1 gets 3 from the
    // root, and l2 gets 9 from "other". Neither file names a device itself.
    Imported t(
        HEAD +
        "[{\"name\":\"r\",\"dev\":3},\n"
        "[{\"name\":\"locked\",\"read_error\":true}],\n"
        "{\"name\":\"o\",\"excluded\":\"pattern\"},\n"
        "{\"name\":\"m\",\"excluded\":\"otherfs\"},\n"
        "{\"name\":\"p\",\"excluded\":\"kernfs\"},\n"
        "{\"name\":\"fifo\",\"notreg\":true},\n"
        "{\"name\":\"l1\",\"asize\":100,\"dsize\":4096,\"ino\":42,\"hlnkc\":true,\"nlink\":2},\n"
        "[{\"name\":\"other\",\"dev\":9},{\"name\":\"l2\",\"asize\":100,\"dsize\":4096,\"ino\":42,\"nlink\":2}],\n"
        "{\"name\":\"single\",\"asize\":1,\"ino\":43,\"nlink\":1}]]");
    ASSERT_TRUE(t.ok) << t.err.what;
    EXPECT_TRUE(t.at("locked")->marks & QD_MARK_READ_ERROR);
    EXPECT_EQ(t.result->read_errors, 1u);
    EXPECT_TRUE(t.at("o")->marks & QD_MARK_EXCLUDED);
    EXPECT_TRUE(t.at("m")->marks & QD_MARK_OTHER_FS);
    EXPECT_TRUE(t.at("p")->marks & QD_MARK_PSEUDO_FS);
    EXPECT_FALSE(t.at("fifo")->is_dir);
    // An nlink above 1 is enough to make a hard link, as l2 has no "hlnkc" member. "single" has an
    // inode number but an nlink of 1, so it is not recorded. The links stand in file order, l1
    // before l2.
    ASSERT_EQ(t.result->link_count, 2u);
    EXPECT_TRUE(t.at("l1")->marks & QD_MARK_HARD_LINK);
    EXPECT_FALSE(t.at("single")->marks & QD_MARK_HARD_LINK);
    // The same inode number on another device is another file.
    EXPECT_EQ(t.result->links[0].dev, 3u);
    EXPECT_EQ(t.result->links[1].dev, 9u);
    EXPECT_EQ(t.result->links[0].ino, 42u);
}

// "notreg" covers links, pipes, sockets and devices. An extended export's
// mode tells them apart; without one, a link has bytes (its target's
// length, never none) and the others have none: those are files of no
// bytes, as a scan takes them.
TEST(NcduImport, NotRegularEntriesAreLinksByModeOrSize) {
    struct Row {
        const char* info;
        bool link;
    };
    // JSON has no octal, so the modes are decimal: 4516 is 010644, 49645 is 0140755, 41471 is
    // 0120777 and 33188 is 0100644. The mode, when given, outweighs the size: 41471 makes a link
    // even without an asize, while the size decides only for entries that have no mode.
    const Row rows[] = {
        {"{\"name\":\"x\",\"notreg\":true}", false},
        {"{\"name\":\"x\",\"asize\":0,\"dsize\":0,\"notreg\":true}", false},
        {"{\"name\":\"x\",\"asize\":7,\"notreg\":true}", true},
        {"{\"name\":\"x\",\"mode\":4516,\"notreg\":true}", false},   // a pipe
        {"{\"name\":\"x\",\"mode\":49645,\"notreg\":true}", false},  // a socket
        {"{\"name\":\"x\",\"mode\":41471,\"notreg\":true}", true},   // a link, with no size given
        {"{\"name\":\"x\",\"asize\":7,\"mode\":41471,\"notreg\":true}", true},
        {"{\"name\":\"x\",\"asize\":7,\"mode\":33188}", false},  // a regular file
    };
    for (const Row& row : rows) {
        Imported t(HEAD + "[{\"name\":\"r\"}," + row.info + "]]");
        ASSERT_TRUE(t.ok) << row.info << ": " << t.err.what;
        const qd_entry* x = t.at("x");
        EXPECT_EQ(qd_tree_is_symlink(x), row.link) << row.info;
        // A link is not counted as a file, so the total is 0 for the rows that are links and 1 for
        // the others, pipes and sockets included.
        EXPECT_EQ(t.result->total_files, row.link ? 0u : 1u) << row.info;
    }
}

TEST(NcduImport, TheRootIsNeverLeftOut) {
    for (const char* kind : {"pattern", "otherfs", "kernfs"}) {
        Imported t(HEAD + "[{\"name\":\"r\",\"excluded\":\"" + kind + "\"},{\"name\":\"f\",\"asize\":3}]]");
        ASSERT_TRUE(t.ok) << t.err.what;
        // An exclusion on the root is dropped without a trace: no mark is set, and the file below
        // it still counts with its 3 bytes. Honouring it would leave nothing to show.
        EXPECT_EQ(t.result->root->marks, 0) << kind;
        EXPECT_EQ(t.result->total_files, 1u) << kind;
        EXPECT_EQ(t.result->total_size, 3u) << kind;
    }
}

TEST(NcduImport, NamesKeepTheirBytes) {
    // json is the value as it stands in the export, with its quotes, and bytes is the name
    // expected in the tree. Escapes are decoded to UTF-8: the pair d83d, de00 joins to U+1F600,
    // the four bytes F0 9F 98 80. Raw bytes pass through untouched even where they are not valid
    // UTF-8, as 80 FF C3 is not.
    struct Case {
        std::string json;
        std::string bytes;
    } cases[] = {
        {"\"plain\"", "plain"},
        {"\"\\u00e9t\\u00E9\"", "\xC3\xA9t\xC3\xA9"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u001b\\u007f\"", "\"\\/\b\f\n\r\t\x1B\x7F"},
        {"\"\x80\xFF\xC3(raw)\"", "\x80\xFF\xC3(raw)"},
        {"\"\xE6\x97\xA5\xE6\x9C\xAC\"", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"\"\"", ""},
    };
    for (const Case& c : cases) {
        Imported t(HEAD + "[{\"name\":\"r\"},{\"name\":" + c.json + "}]]");
        ASSERT_TRUE(t.ok) << c.json << ": " << t.err.what;
        // The entry is taken as the first child and not looked up by path, because the cases
        // include an empty name and one holding a slash, which a path with slashes between names
        // cannot express.
        EXPECT_EQ(t.name(t.result->root->first_child), c.bytes) << c.json;
    }
    // Every byte value from 1 to 255 in one name, escaped the way an export writes it.
    std::string json = "\"", bytes;
    // Zero is left out because a NUL in a name is refused, as the table of bad files shows.
    for (int b = 1; b < 256; b++) {
        bytes.push_back(static_cast<char>(b));
        // An escape takes six characters and the terminating NUL, so seven of the eight bytes are
        // used.
        char esc[8];
        // Control bytes below 0x20, the quote and the backslash are the ones JSON requires to be
        // escaped. The rest go in raw, including 0x7F and the bytes from 0x80 up, which do not
        // form valid UTF-8 in this order.
        if (b < 0x20 || b == '"' || b == '\\') {
            snprintf(esc, sizeof esc, "\\u%04x", b);
            json += esc;
        } else {
            json.push_back(static_cast<char>(b));
        }
    }
    json += "\"";
    Imported t(HEAD + "[{\"name\":\"r\"},{\"name\":" + json + "}]]");
    ASSERT_TRUE(t.ok) << t.err.what;
    EXPECT_EQ(t.name(t.result->root->first_child), bytes);
}

// A broken export and the exact error it must give. Lines and columns count from 1. Where the text
// simply ends, the column is one past its last byte: a third line of {"name":"ab has 11 bytes, so
// the error stands at column 12.
struct BadCase {
    const char* label;
    std::string text;
    uint64_t line;
    uint64_t column;
    const char* what;
};

TEST(NcduImport, BadFilesSayWhereAndWhat) {
    const std::string root = "[{\"name\":\"r\"}";
    BadCase cases[] = {
        {"empty file", "", 1, 1, "expected '[' opening an ncdu export, but the file ends here"},
        {"not json", "hello", 1, 1, "expected '[' opening an ncdu export"},
        {"major version 2", "[2,0,{},[{\"name\":\"r\"}]]", 1, 2, "expected major version 1"},
        {"negative version", "[-1,0,{},[{\"name\":\"r\"}]]", 1, 2, "expected the format's major version number"},
        {"metadata not an object", "[1,0,[],[{\"name\":\"r\"}]]", 1, 6, "expected '{' opening the metadata"},
        {"truncated in a name", HEAD + "[{\"name\":\"r\"},\n{\"name\":\"ab", 3, 12,
         "expected '\"' closing the string, but the file ends here"},
        {"truncated after an entry", HEAD + root + ",\n{\"name\":\"a\"}", 3, 13,
         "expected ',' or ']' after an entry, but the file ends here"},
        {"root is a file", HEAD + "{\"name\":\"r\"}]", 2, 1, "expected '[' opening the root directory"},
        {"directory without info", HEAD + root + ",[[{\"name\":\"x\"}]]]]", 2, 16,
         "expected '{' with the directory's own info"},
        {"number in a directory", HEAD + root + ",5]]", 2, 15, "expected '{' (a file) or '[' (a directory)"},
        {"unclosed export", HEAD + root + "]", 2, 15, "expected ']' closing the export, but the file ends here"},
        {"trailing text", HEAD + root + "]]x", 2, 16, "expected the end of the file"},
        {"info without name", HEAD + root + ",{\"asize\":1}]]", 2, 26, "expected a \"name\" member in the info object"},
        {"empty info", HEAD + root + ",{}]]", 2, 16, "expected a \"name\" member in the info object"},
        {"broken escape", HEAD + root + ",{\"name\":\"a\\x\"}]]", 2, 26,
         "expected an escape such as \\n or \\u00e9 after the backslash"},
        {"short unicode escape", HEAD + root + ",{\"name\":\"\\u12\"}]]", 2, 28,
         "expected four hexadecimal digits after \\u"},
        {"lone high surrogate", HEAD + root + ",{\"name\":\"\\ud800x\"}]]", 2, 30,
         "expected a low surrogate \\uDC00-\\uDFFF after a high one"},
        {"lone low surrogate", HEAD + root + ",{\"name\":\"\\udc00\"}]]", 2, 30,
         "expected a high surrogate before this low surrogate"},
        {"NUL in a name", HEAD + root + ",{\"name\":\"a\\u0000\"}]]", 2, 31,
         "expected no NUL byte (\\u0000) in a string"},
        {"raw control byte", HEAD + root + ",{\"name\":\"a\nb\"}]]", 2, 25,
         "expected control bytes in a string to be escaped"},
        {"size overflows", HEAD + root + ",{\"name\":\"a\",\"asize\":18446744073709551616}]]", 2, 54,
         "expected a number of at most 18446744073709551615"},
        {"fractional size", HEAD + root + ",{\"name\":\"a\",\"asize\":1.5}]]", 2, 36, "expected a whole number"},
        {"negative size", HEAD + root + ",{\"name\":\"a\",\"dsize\":-1}]]", 2, 35, "expected a size of 0 or more"},
        {"name not a string", HEAD + root + ",{\"name\":7}]]", 2, 23, "expected a string as the name"},
        {"flag not a boolean", HEAD + root + ",{\"name\":\"a\",\"notreg\":1}]]", 2, 36, "expected true or false"},
        {"missing colon", HEAD + root + ",{\"name\" \"a\"}]]", 2, 23, "expected ':' after the key"},
        {"bad unknown value", HEAD + root + ",{\"name\":\"a\",\"x\":[1,}]]", 2, 34, "expected a value"},
    };
    for (const BadCase& c : cases) {
        Imported t(c.text);
        ASSERT_FALSE(t.ok) << c.label;
        // The text is compared whole, so a reworded message in the importer has to be changed in
        // the table as well.
        EXPECT_EQ(std::string(t.err.what), c.what) << c.label;
        EXPECT_EQ(t.err.line, c.line) << c.label;
        EXPECT_EQ(t.err.column, c.column) << c.label;
    }
}

TEST(NcduImport, MinorVersionsAndUnknownKeys) {
    // A minor version does not stop an import, not even 99, whereas another major version does.
    // Unknown members are skipped in the metadata, in a directory's info and in a file's, nested
    // values included.
    for (const char* head : {"[1,0,{}", "[1,1,{\"progname\":\"ncdu\"}", "[1,2,{}", "[1,99,{\"new\":{\"a\":[{}]}}"}) {
        Imported t(std::string(head) +
                   ",[{\"name\":\"r\",\"future\":\"x\"},{\"name\":\"f\",\"asize\":3,\"later\":{}}]]");
        ASSERT_TRUE(t.ok) << head << ": " << t.err.what;
        EXPECT_EQ(t.result->total_size, 3u) << head;
    }
}

TEST(NcduImport, NameLimitAndLongLines) {
    // A name longer than an entry can hold is refused as soon as it is too long.
    std::string text = HEAD + "[{\"name\":\"r\"},{\"name\":\"" + std::string(1 << 20, 'n') + "\"}]]";
    Imported bad(text);
    ASSERT_FALSE(bad.ok);
    EXPECT_STREQ(bad.err.what, "expected a name of at most 65535 bytes");
    EXPECT_EQ(bad.err.line, 2u);
    // A name of exactly 65535 bytes fits; an unknown value of any length is
    // skipped without being kept.
    std::string longest(65535, 'x');
    // The note is 3 MiB, far over the limit for names, which shows that the limit applies to the
    // name and not to strings in general.
    Imported ok(HEAD + "[{\"name\":\"r\"},{\"name\":\"" + longest + "\",\"note\":\"" + std::string(3 << 20, 'y') +
                "\"}]]");
    ASSERT_TRUE(ok.ok) << ok.err.what;
    EXPECT_EQ(ok.name(ok.result->root->first_child), longest);
}

TEST(NcduImport, DeepNestingImportsWithoutRecursion) {
    const int depth = 100000;
    std::string text = HEAD + "[{\"name\":\"r\"}";
    // A level adds 14 characters on the way in and one bracket on the way out, so 20 for each is
    // room enough.
    text.reserve(text.size() + depth * 20);
    for (int i = 0; i < depth; i++) text += ",[{\"name\":\"d\"}";
    text += ",{\"name\":\"leaf\",\"asize\":7}";
    for (int i = 0; i < depth; i++) text += "]";
    // The loop above closes the nested directories; these two brackets close the root and the
    // export.
    text += "]]";
    Imported t(text);
    ASSERT_TRUE(t.ok) << t.err.what;
    // The nested directories alone are counted, without the root.
    EXPECT_EQ(t.result->total_dirs, static_cast<uint64_t>(depth));
    EXPECT_EQ(t.result->total_size, 7u);
    // Walks down by a loop, since a recursive walk of 100000 levels could itself exhaust the
    // stack. The leaf is one step below the last directory, hence depth + 1 levels.
    const qd_entry* e = t.result->root;
    int levels = 0;
    while (e->first_child) {
        e = e->first_child;
        levels++;
    }
    EXPECT_EQ(levels, depth + 1);
    EXPECT_EQ(t.name(e), "leaf");
}

std::string gzip(const std::string& text) {
    z_stream z = {};
    // A window of 15 bits is zlib's largest, and the added 16 asks for a gzip header and trailer
    // in place of zlib's own.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound needs the initialised stream, so it comes after deflateInit2. With that much
    // room a single call with Z_FINISH can take the whole text, and Z_STREAM_END below confirms
    // that it did.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string zstd(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    // The return value is either the compressed size or an error code in the same type, so it must
    // be tested with ZSTD_isError before it is used as a length.
    size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// Imports through a pipe, as from standard input, so the text arrives in reads.
// An import that stops early closes the pipe on a writer still writing.
bool import_through_pipe(const std::string& bytes, qd_scan_result* result, qd_import_error* err) {
    // Without this, a write to a pipe whose reader has gone would kill the test program by signal;
    // now the write fails and the loop ends. The setting is for the whole process and is not put
    // back afterwards.
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The writing needs its own thread: a pipe holds a limited amount, and with one thread a long
    // text would block in write before the import had begun to read. The lambda refers to bytes
    // and fds directly, which holds because the thread is joined before this function returns.
    std::thread writer([&] {
        size_t done = 0;
        while (done < bytes.size()) {
            // A write may take fewer bytes than it is offered, so the loop continues from what was
            // accepted. The uneven size of 4093 lets the pieces end in the middle of names,
            // numbers and compressed blocks.
            ssize_t n = write(fds[1], bytes.data() + done, std::min<size_t>(bytes.size() - done, 4093));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // The importer sees the end of its input only when the writing end is closed; left open,
        // it would wait for more.
        close(fds[1]);
    });
    bool ok = qd_import_ncdu_fd(result, nullptr, fds[0], 0, nullptr, err);
    // This must come before the join. After an import that stopped early, the writer may be
    // blocked on a full pipe, and closing the reading end makes its write fail. Joined first, the
    // two would wait for each other for good.
    close(fds[0]);
    writer.join();
    return ok;
}

TEST(NcduImport, CompressedAndPlainInputAgree) {
    std::string text = HEAD + "[{\"name\":\"r\"}";
    for (int i = 0; i < 50000; i++)
        text += ",\n{\"name\":\"file" + std::to_string(i) + "\",\"asize\":" + std::to_string(i) + "}";
    text += "]]\n";
    // The sum of 0 to 49999, which is 1249975000. The ull matters: the product before halving is
    // 2499950000, too large for a 32-bit int.
    uint64_t want = 50000ull * 49999 / 2;
    std::string gz = gzip(text);
    // The last input is two gzip members in a row, the second of them empty. The reader has to go
    // on past the end of the first member and find that no text follows.
    std::string inputs[] = {text, gz, zstd(text), gz + gzip(std::string())};
    for (const std::string& input : inputs) {
        for (bool piped : {false, true}) {
            qd_scan_result* r = qd_scan_result_create();
            qd_import_error err = {};
            bool ok = piped ? import_through_pipe(input, r, &err)
                            : qd_import_ncdu_memory(r, nullptr, input.data(), input.size(), 0, nullptr, &err);
            ASSERT_TRUE(ok) << err.what;
            ASSERT_TRUE(qd_usage_finish(r));
            EXPECT_EQ(r->total_size, want);
            EXPECT_EQ(r->total_files, 50000u);
            qd_scan_result_free(r);
        }
    }
    // Cut short, each format says so; damaged, too.
    std::string cut_gz = gz.substr(0, gz.size() / 2);
    std::string cut_zst = zstd(text).substr(0, 100);
    std::string bad_gz = gz;
    // The header zlib writes here is 10 bytes long, so index 12 lies in the compressed data, and
    // the file is still recognised as gzip. The exclusive or flips four bits, so the byte is sure
    // to change.
    bad_gz[12] = static_cast<char>(bad_gz[12] ^ 0x55);
    struct {
        std::string bytes;
        const char* what;
    } bad[] = {{cut_gz, "expected the gzip data to continue"},
               {cut_zst, "expected the zstd data to continue"},
               {bad_gz, "expected intact gzip data"}};
    for (const auto& c : bad) {
        for (bool piped : {false, true}) {
            qd_scan_result* r = qd_scan_result_create();
            qd_import_error err = {};
            bool ok = piped ? import_through_pipe(c.bytes, r, &err)
                            : qd_import_ncdu_memory(r, nullptr, c.bytes.data(), c.bytes.size(), 0, nullptr, &err);
            EXPECT_FALSE(ok);
            EXPECT_STREQ(err.what, c.what);
            EXPECT_GT(err.line, 0u);
            qd_scan_result_free(r);
        }
    }
}

TEST(NcduImport, SeveralFilesUnderOneRoot) {
    qdt::TempDir dir;
    std::string a = dir / "a.json", b = dir / "b.json";
    FILE* f = fopen(a.c_str(), "w");
    // Both files use device 1 and inode 9 on purpose, so that entries told apart by those numbers
    // alone would be taken for one file.
    fputs((HEAD + "[{\"name\":\"/srv/one\",\"dev\":1},{\"name\":\"x\",\"asize\":5,\"ino\":9,\"nlink\":2}]]").c_str(),
          f);
    fclose(f);
    f = fopen(b.c_str(), "w");
    fputs((HEAD + "[{\"name\":\"/srv/two\",\"dev\":1},{\"name\":\"x\",\"asize\":7,\"ino\":9,\"nlink\":2}]]").c_str(),
          f);
    fclose(f);
    const char* paths[] = {a.c_str(), b.c_str()};
    qd_import_info info;
    qd_import_error err;
    int32_t failed = 0;
    // Unlike the imports from memory, this one is not followed by qd_usage_finish: the sums are
    // read straight from the result it returns.
    qd_scan_result* r = qd_import_files(paths, 2, &info, &failed, &err);
    ASSERT_NE(r, nullptr) << err.what;
    EXPECT_STREQ(qd_tree_get_name(r->root, r->name_arena), "(2 files)");
    // Each file's tree is named by its file too, so two of one place differ.
    EXPECT_EQ(qdt::child_names(r, r->root), (std::vector<std::string>{a + ": /srv/one", b + ": /srv/two"}));
    EXPECT_EQ(r->total_size, 12u);
    // The root made for the two files is not counted; each file's own root has become an ordinary
    // directory below it.
    EXPECT_EQ(r->total_dirs, 2u);
    // Equal devices and inodes in different files are different files.
    ASSERT_EQ(r->link_count, 2u);
    EXPECT_NE(r->links[0].dev, r->links[1].dev);
    EXPECT_EQ(r->links[0].nlink, 2u);  // as the files said
    EXPECT_TRUE(r->imported);
    qd_scan_result_free(r);

    const char* with_missing[] = {a.c_str(), "/nonexistent/scan.json"};
    // One unreadable file fails the whole import, although the first one is good. The return is
    // null, so there is no result to free.
    EXPECT_EQ(qd_import_files(with_missing, 2, &info, &failed, &err), nullptr);
    // The index into the paths, counted from 0, so 1 is the second file.
    EXPECT_EQ(failed, 1);
    // No text was read, so there is no place to name, and the reason is the system's own message.
    EXPECT_EQ(err.line, 0u);
    EXPECT_STREQ(err.what, strerror(ENOENT));
}

}  // namespace
