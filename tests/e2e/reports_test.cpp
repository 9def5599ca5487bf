// The three reports through the exported functions, on real directories made
// by the test and on a real system tree.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "quindaro_disk.h"

// The largest-files test starves one child process of address space on
// purpose; under the sanitizers the failed allocation must come back as null
// rather than end the process.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
// The sanitizer's runtime finds this hook by its exact name, so it needs C linkage and has to stay
// outside the unnamed namespace.
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// ------------------------------------------------------------ small helpers

std::string cat(std::initializer_list<std::string> parts) {
    // The parts are joined by length and not by a terminator, so document pieces and raw name
    // bytes can be mixed freely.
    std::string out;
    for (const std::string& p : parts) out.append(p);
    return out;
}

// The JSON string for a byte string, from a table of the control bytes.
std::string json_string(const std::string& bytes) {
    // Indexed by the byte itself. Tab, line feed and carriage return have short escapes; backspace
    // and form feed, which JSON could also shorten, are expected in the long form with four
    // lower-case hex digits.
    static const char* const control[32] = {
        "",        "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\u0008", "\\t",     "\\n",     "\\u000b", "\\u000c", "\\r",     "\\u000e", "\\u000f",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f",
    };
    std::string out = "\"";
    // The bytes are taken as unsigned: with a signed char, 0x80 and above would be negative, pass
    // the test for control bytes and index outside the table. As it is, 0x7F and everything above
    // it goes out unescaped.
    for (unsigned char c : bytes) {
        if (c < 0x20)
            out += control[c];
        else if (c == '"')
            out += "\\\"";
        else if (c == '\\')
            out += "\\\\";
        else
            out += static_cast<char>(c);
    }
    out += '"';
    return out;
}

// A finished scan, freed with the object.
class Scan {
   public:
    // Blocks until the scan has ended, so the reports can be asked for straight after
    // construction. A negative id throws before the object exists, and the destructor then does
    // not run, so no bad id is freed. How the scan ended is left to the caller to check through
    // state().
    explicit Scan(const std::string& path) : id_(disk_scan(path.c_str(), 0, 0)) {
        if (id_ < 0) throw std::runtime_error("disk_scan failed");
        state_ = qdt::wait_for_scan(id_);
    }
    ~Scan() { disk_free(id_); }
    // A copy would hold the same id, and the second destructor would free it again.
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;
    int id() const { return id_; }
    int state() const { return state_; }
    std::string tree() const { return text(disk_scan_result(id_)); }
    std::string top(int n) const { return text(disk_get_top(id_, n)); }
    std::string extensions() const { return text(disk_get_extensions(id_)); }

   private:
    // Copies the text at once, because the library owns it: the next largest-files call for the id
    // frees the previous text, and freeing the scan ends the rest. A null pointer becomes an
    // exception, which fails the test instead of crashing in the string's constructor.
    static std::string text(const char* t) {
        if (!t) throw std::runtime_error("report returned null");
        return t;
    }
    int id_;
    int state_;
};

// The scan time of a tree report, which must be written as digits, a full
// stop and a single 0.
std::string scan_time_of(const std::string& doc) {
    // The time differs from run to run, so the tests cut it out of the document and put it back
    // into the text they expect. For a document containing "scan_time_ms":12.0, the result is
    // 12.0.
    const std::string key = "\"scan_time_ms\":";
    size_t start = doc.find(key);
    // The failure is returned as text that is not a number, so a comparison built with it fails
    // and shows the reason.
    if (start == std::string::npos) return "<no scan time>";
    start += key.size();
    size_t end = start;
    while (end < doc.size() && doc[end] >= '0' && doc[end] <= '9') end++;
    // Needs at least one digit before the stop. A decimal comma, as in 12,0, ends here as well.
    if (end == start || doc.compare(end, 2, ".0") != 0) return "<no scan time>";
    end += 2;
    // The member has to end right after the single 0, so 12.05 or 12.00 is turned down.
    if (end >= doc.size() || (doc[end] != ',' && doc[end] != '}')) return "<no scan time>";
    return doc.substr(start, end - start);
}

// ------------------------------------------------- a strict reader of our JSON

// Reads the library's documents and nothing looser: whitespace, exponents,
// signs and escapes the library never writes are rejected.
struct Json {
    // The default is a false boolean, which lets the reader return an untouched value for the word
    // false.
    enum Kind { BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = BOOL;
    bool boolean = false;
    // Holds the digits before the stop only; a fraction survives in text alone. For 12.0 number is
    // 12 and text is "12.0".
    uint64_t number = 0;
    std::string text;  // a string's bytes, or a number's text
    std::vector<Json> items;
    // A list instead of a map, so that the order in the document and any repeated key stay visible
    // to keys().
    std::vector<std::pair<std::string, Json>> members;

    // Unlike a map's operator, a missing key throws instead of adding an empty member, so a
    // misspelt or absent member fails the test. With a repeated key the first one is found.
    const Json& operator[](const std::string& key) const {
        for (const auto& [k, v] : members)
            if (k == key) return v;
        throw std::runtime_error("no member " + key);
    }
    bool has(const std::string& key) const {
        for (const auto& m : members)
            if (m.first == key) return true;
        return false;
    }
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& m : members) out.push_back(m.first);
        return out;
    }
};

// A recursive descent over one string with a single position. Each parsing step leaves the
// position just past what it consumed, and any departure from the expected form throws with the
// byte offset, so a caller gets either the whole document or an exception.
class JsonReader {
   public:
    static Json parse(const std::string& text) {
        JsonReader r(text);
        Json v = r.value();
        // Without this check a valid document followed by leftovers, such as a second document,
        // would be accepted.
        if (r.pos_ != text.size()) r.fail("trailing bytes");
        return v;
    }

   private:
    explicit JsonReader(const std::string& t) : t_(t) {}
    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string(what) + " at byte " + std::to_string(pos_));
    }
    // The end of the text reads as a zero byte. No branch of value() accepts that byte and
    // expect() is not asked for it, so a truncated document fails instead of being read past its
    // end.
    char peek() const { return pos_ < t_.size() ? t_[pos_] : '\0'; }
    void expect(char c) {
        if (peek() != c) fail("unexpected byte");
        pos_++;
    }
    // The position moves only on a full match, so value() can try one word after another from the
    // same place.
    bool word(const char* w) {
        size_t n = strlen(w);
        if (t_.compare(pos_, n, w) != 0) return false;
        pos_ += n;
        return true;
    }
    // Chooses by the first byte and calls itself for members and items, so the call depth follows
    // the nesting of the document: a directory inside a directory adds two levels, one for its
    // array and one for its object.
    Json value() {
        Json v;
        char c = peek();
        if (c == '{') {
            v.kind = Json::OBJECT;
            pos_++;
            // An empty object is an error while an empty array is allowed, since a report without
            // files is written as a pair of square brackets.
            if (peek() == '}') fail("empty object");
            for (;;) {
                std::string key = string();
                expect(':');
                v.members.emplace_back(key, value());
                // After a comma the loop goes straight on to read a key, so a trailing comma
                // before the closing brace fails on the missing quote.
                if (peek() == ',') {
                    pos_++;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Json::ARRAY;
            pos_++;
            if (peek() == ']') {
                pos_++;
                return v;
            }
            for (;;) {
                v.items.push_back(value());
                if (peek() == ',') {
                    pos_++;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Json::STRING;
            v.text = string();
            return v;
        }
        if (word("true")) {
            v.boolean = true;
            return v;
        }
        if (word("false")) return v;
        if (c >= '0' && c <= '9') {
            v.kind = Json::NUMBER;
            size_t start = pos_;
            while (peek() >= '0' && peek() <= '9') pos_++;
            // A lone 0 passes, 007 does not; the number's span is measured before any fraction is
            // read.
            if (t_[start] == '0' && pos_ - start > 1) fail("leading zero");
            // Values up to 2^64 - 1 fit; a larger one makes stoull throw, so a sum written too
            // large cannot slip through as a smaller number.
            v.number = std::stoull(t_.substr(start, pos_ - start));
            if (peek() == '.') {
                pos_++;
                if (!(peek() >= '0' && peek() <= '9')) fail("fraction");
                while (peek() >= '0' && peek() <= '9') pos_++;
            }
            // Taken from the start again, so the text includes the stop and the digits after it,
            // exactly as written.
            v.text = t_.substr(start, pos_ - start);
            return v;
        }
        fail("no value");
    }
    // Returns raw bytes and makes no check of UTF-8, which lets names that are not valid text be
    // compared byte for byte. Object keys pass through here too.
    std::string string() {
        expect('"');
        std::string out;
        for (;;) {
            if (pos_ >= t_.size()) fail("open string");
            auto c = static_cast<unsigned char>(t_[pos_++]);
            if (c == '"') return out;
            // A control byte must arrive escaped; a bare one means the writer left it out of its
            // escaping.
            if (c < 0x20) fail("raw control byte");
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            char e = t_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::string hex = t_.substr(pos_, 4);
                    pos_ += 4;
                    // Only lower-case hex is taken, and the length is tested because substr
                    // returns fewer than four characters near the end of the text.
                    if (hex.size() != 4 || hex.find_first_not_of("0123456789abcdef") != std::string::npos)
                        fail("bad \\u escape");
                    unsigned long code = std::stoul(hex, nullptr, 16);
                    // The long escape is valid for control bytes only. Code 0x1b becomes the
                    // single byte 27, while 0x41 is refused because the letter A has to be written
                    // plainly. This also keeps the cast to one byte exact.
                    if (code >= 0x20) fail("\\u escape of a printable byte");
                    out += static_cast<char>(code);
                    break;
                }
                default: fail("unknown escape");
            }
        }
    }
    // A reference, not a copy: the text has to outlive the reader, which holds because a reader
    // exists only inside parse().
    const std::string& t_;
    size_t pos_ = 0;
};

// -------------------------------------------------------- the documents

class ExampleTree : public ::testing::Test {
   protected:
    // Two files of 1200 and 300 bytes and one empty directory: 1500 bytes, 2 files and 2
    // directories, the root itself not counted. The sizes differ, so the order by size is fixed
    // and whole documents can be compared.
    void SetUp() override {
        dir_.file("a.txt", 1200);
        dir_.file("sub/b.log", 300);
        dir_.mkdir("empty");
    }
    qdt::TempDir dir_;
};

TEST_F(ExampleTree, DocumentsByteForByte) {
    Scan scan(dir_.path());
    ASSERT_EQ(scan.state(), QD_SCAN_DONE);
    const std::string p = dir_.path();
    // Asked before the tree report orders the tree, and again after it.
    const std::string top_want =
        cat({"[{\"path\":\"", p, "/a.txt\",\"size\":1200},{\"path\":\"", p, "/sub/b.log\",\"size\":300}]"});
    EXPECT_EQ(scan.top(5), top_want);

    std::string tree = scan.tree();
    // The one part of the document that cannot be known beforehand is read from the report itself;
    // everything around it is compared exactly.
    std::string t = scan_time_of(tree);
    EXPECT_EQ(tree,
              cat({"{\"path\":\"", p, "\",\"total_size\":1500,\"total_files\":2,\"total_dirs\":2,\"scan_time_ms\":", t,
                   ",\"children\":[{\"name\":\"a.txt\",\"size\":1200,\"files\":1,\"is_dir\":false},"
                   "{\"name\":\"sub\",\"size\":300,\"files\":1,\"is_dir\":true,\"children\":[{\"name\":\"b.log\","
                   "\"size\":300,\"files\":1,\"is_dir\":false}]},{\"name\":\"empty\",\"size\":0,\"files\":0,"
                   "\"is_dir\":true}]}"}));
    EXPECT_EQ(scan.top(5), top_want);
    EXPECT_EQ(scan.extensions(),
              "[{\"ext\":\".txt\",\"total_size\":1200,\"count\":1},{\"ext\":\".log\",\"total_size\":300,\"count\":1}]");
}

TEST_F(ExampleTree, RootEndingInASeparatorDoublesNone) {
    Scan scan(dir_.path() + "/");
    ASSERT_EQ(scan.state(), QD_SCAN_DONE);
    const std::string p = dir_.path();
    EXPECT_EQ(scan.top(5),
              cat({"[{\"path\":\"", p, "/a.txt\",\"size\":1200},{\"path\":\"", p, "/sub/b.log\",\"size\":300}]"}));
    // Searching backwards from position 0 can match only at the start, so this is a test of the
    // prefix. The tree keeps the root as it was given, separator included, while the paths of
    // files get no second one.
    EXPECT_EQ(scan.tree().rfind(cat({"{\"path\":\"", p, "/\",\"total_size\":1500,"}), 0), 0u);
}

TEST_F(ExampleTree, CachingAndLifetimeOfTheTexts) {
    Scan scan(dir_.path());
    ASSERT_EQ(scan.state(), QD_SCAN_DONE);
    const char* tree = disk_scan_result(scan.id());
    const char* ext = disk_get_extensions(scan.id());
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(ext, nullptr);
    // The same address, not just the same content, shows that the text was kept and not built
    // again.
    EXPECT_EQ(disk_scan_result(scan.id()), tree);
    EXPECT_EQ(disk_get_extensions(scan.id()), ext);

    // Every call builds a new text for its own n and frees the one before; a
    // leak here shows under the leak checker, and as growth of the heap.
    EXPECT_STREQ(disk_get_top(scan.id(), 1), cat({"[{\"path\":\"", dir_.path(), "/a.txt\",\"size\":1200}]"}).c_str());
    // The texts asked for below are longer than 33 bytes, so 2000 leaked ones would pass the 64
    // KiB allowed. The count alternates between 1 and 2, so texts of two lengths replace each
    // other.
    size_t heap_before = mallinfo2().uordblks;
    for (int i = 0; i < 2000; i++) ASSERT_NE(disk_get_top(scan.id(), 1 + i % 2), nullptr);
    EXPECT_LT(mallinfo2().uordblks, heap_before + 64 * 1024);
    for (int n : {0, -1, INT_MIN}) EXPECT_STREQ(disk_get_top(scan.id(), n), "[]") << n;
    // Both sides are copied into strings, because the second call frees the text of the first.
    // Three is more than the two files there are, so it gives the same document as two.
    EXPECT_EQ(std::string(disk_get_top(scan.id(), 2)), scan.top(3));

    // The cached texts are untouched by the largest-files calls.
    EXPECT_EQ(disk_scan_result(scan.id()), tree);
    EXPECT_EQ(disk_get_extensions(scan.id()), ext);
}

// The count is cut to the number of files before anything is set aside, so
// a count far beyond what memory could hold still gives every file.
TEST_F(ExampleTree, HugeCountGivesEveryFileEvenWhereItsArrayCouldNotBeHad) {
    Scan scan(dir_.path());
    ASSERT_EQ(scan.state(), QD_SCAN_DONE);
    const std::string every = scan.top(2);
    EXPECT_EQ(scan.top(1000), every);  // more than there are: every file

    // A work array for INT_MAX files would be 16 GiB; a process limited to
    // its current address space plus 256 MiB could not have it.
    pid_t child = fork();
    // The limit is set in a child because lowering it in the test process would starve the tests
    // that follow. The child inherits the finished scan as a copy of memory, and reports through
    // its exit status, since a failed expectation there would not reach the parent.
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsigned long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        if (!statm || fscanf(statm, "%lu", &pages) != 1) _exit(3);
        fclose(statm);
        // The first figure of statm is the size of the address space in pages. With 50,000 pages
        // of 4096 bytes the limit is 204,800,000 + 268,435,456 = 473,235,456 bytes, far below the
        // 16 GiB array.
        rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
        struct rlimit rl;
        if (getrlimit(RLIMIT_AS, &rl) != 0) _exit(4);
        // A soft limit above the hard one is refused by setrlimit, so a lower hard limit is taken
        // as it stands.
        if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < limit) limit = rl.rlim_max;
        rl.rlim_cur = limit;
        if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(4);
        const char* text = disk_get_top(scan.id(), INT_MAX);
        // Leave by the raw system call: the child holds only a copy of the
        // parent's threads, which a sanitizer's exit checks would count as
        // leaked while the scan thread is still winding down its pool.
        syscall(SYS_exit_group, !text ? 2 : every == text ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only if the child left by itself, so an end by signal is ruled
    // out first.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not every file, 2: null, 3/4: could not set the limit";
}

TEST(Reports, TreeWithoutFilesAndUnopenableRoot) {
    qdt::TempDir dir;
    dir.mkdir("a/b");
    {
        Scan scan(dir.path());
        ASSERT_EQ(scan.state(), QD_SCAN_DONE);
        // No files means an empty array, not null: null is kept for a scan that has no report.
        EXPECT_EQ(scan.top(10), "[]");
        EXPECT_EQ(scan.extensions(), "[]");
        std::string tree = scan.tree();
        EXPECT_EQ(tree,
                  cat({"{\"path\":\"", dir.path(),
                       "\",\"total_size\":0,\"total_files\":0,\"total_dirs\":2,\"scan_time_ms\":", scan_time_of(tree),
                       ",\"children\":[{\"name\":\"a\",\"size\":0,\"files\":0,\"is_dir\":true,\"children\":["
                       "{\"name\":\"b\",\"size\":0,\"files\":0,\"is_dir\":true}]}]}"}));
    }
    {
        std::string missing = dir / "missing";
        Scan scan(missing);
        // A root that cannot be opened still ends as done, and its tree report has zero totals and
        // no children member at all.
        ASSERT_EQ(scan.state(), QD_SCAN_DONE);
        std::string tree = scan.tree();
        EXPECT_EQ(tree, cat({"{\"path\":\"", missing,
                             "\",\"total_size\":0,\"total_files\":0,\"total_dirs\":0,"
                             "\"scan_time_ms\":",
                             scan_time_of(tree), "}"}));
        EXPECT_EQ(scan.top(10), "[]");
        EXPECT_EQ(scan.extensions(), "[]");
    }
    {
        // A scan path longer than any name is kept to its first 65535 bytes.
        std::string long_path = cat({dir.path(), "/", std::string(70000, 'x')});
        Scan scan(long_path);
        ASSERT_EQ(scan.state(), QD_SCAN_DONE);
        Json tree = JsonReader::parse(scan.tree());
        // The cut lands inside the run of x, so the last component is still far longer than a file
        // name may be. The directory cannot be opened, hence no children below.
        EXPECT_EQ(tree["path"].text, long_path.substr(0, 65535));
        EXPECT_FALSE(tree.has("children"));
    }
}

TEST(Reports, NullForInvalidIds) {
    for (int id : {-1, 32, 33, INT_MIN, INT_MAX, 31}) {
        EXPECT_EQ(disk_scan_result(id), nullptr) << id;
        EXPECT_EQ(disk_get_top(id, 5), nullptr) << id;
        EXPECT_EQ(disk_get_extensions(id), nullptr) << id;
    }
    qdt::TempDir dir;
    dir.file("a.txt", 1);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    // Shows that the id did give a report while it was live, so the nulls after disk_free come
    // from the freeing and not from a bad id.
    ASSERT_NE(disk_get_top(id, 5), nullptr);
    disk_free(id);
    EXPECT_EQ(disk_scan_result(id), nullptr);
    EXPECT_EQ(disk_get_top(id, 5), nullptr);
    EXPECT_EQ(disk_get_extensions(id), nullptr);
}

TEST(Reports, NullUntilDoneAndAfterCancel) {
    const char* big = "/usr/share";
    // Whatever moment the calls land on, a report exists exactly when the
    // scan reads done.
    int id = disk_scan(big, 0, 0);
    ASSERT_GE(id, 0);
    int not_done_seen = 0;
    for (;;) {
        // The status is read on both sides of the report calls. If it was done before them, the
        // reports must exist; if it is still not done after them, they must be null. When the scan
        // finishes in between, neither is checked and the loop goes round once more, so the
        // outcome does not depend on timing.
        int before = disk_scan_status(id);
        const char* tree = disk_scan_result(id);
        const char* top = disk_get_top(id, 3);
        const char* ext = disk_get_extensions(id);
        int after = disk_scan_status(id);
        if (before == QD_SCAN_DONE) {
            EXPECT_NE(tree, nullptr);
            EXPECT_NE(top, nullptr);
            EXPECT_NE(ext, nullptr);
            break;
        }
        // Nothing cancels this scan, so any other state is a failure; stopping here also keeps the
        // loop from spinning on a state that would not change.
        ASSERT_TRUE(before == QD_SCAN_PENDING || before == QD_SCAN_RUNNING) << before;
        if (after != QD_SCAN_DONE) {
            EXPECT_EQ(tree, nullptr);
            EXPECT_EQ(top, nullptr);
            EXPECT_EQ(ext, nullptr);
            not_done_seen++;
        }
        std::this_thread::yield();  // leave the cores to the scan
    }
    disk_free(id);
    // Only recorded, not checked: on a fast machine the scan may be done before the first round,
    // and the count is then 0.
    RecordProperty("calls_before_done", not_done_seen);

    id = disk_scan(big, 0, 0);
    ASSERT_GE(id, 0);
    disk_scan_cancel(id);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_CANCELLED);
    // Asked twice, so that a first call which built or stored something would show in the second.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(disk_scan_result(id), nullptr);
        EXPECT_EQ(disk_get_top(id, 5), nullptr);
        EXPECT_EQ(disk_get_extensions(id), nullptr);
    }
    disk_free(id);
}

// Removes what a descriptor-relative fixture made, where paths outgrow PATH_MAX.
void remove_below(int dirfd) {
    // closedir closes the descriptor it was given, and the caller's is still needed for the
    // removals, so the listing runs on a duplicate.
    int fd = dup(dirfd);
    DIR* d = fdopendir(fd);
    if (!d) return;
    // The names are collected before anything is removed, so that deleting entries cannot disturb
    // the listing in progress.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    closedir(d);
    for (const std::string& name : names) {
        // Without the directory flag unlinkat fails on a directory, and that failure is what sends
        // the entry down the recursive branch. A symbolic link is removed here and not entered.
        if (unlinkat(dirfd, name.c_str(), 0) == 0) continue;
        int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY);
        if (sub >= 0) {
            remove_below(sub);
            close(sub);
        }
        // Comes after the recursion, because only an empty directory can be removed.
        unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    }
}

TEST(Reports, PathsLongerThan4095BytesAreWrittenWhole) {
    qdt::TempDir dir;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // Sixteen levels of 250-byte names: every directory's path stays below
    // 4096 bytes, so all are read, but the file's path does not.
    std::string full = dir.path();
    for (int level = 0; level < 16; level++) {
        // Another letter for each level, a to p, so a path with levels missing or swapped would
        // not match.
        std::string name(250, static_cast<char>('a' + level));
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(sub, 0);
        // Only the descriptor of the deepest level is kept, and the next directory is made
        // relative to it, so no system call sees the growing path.
        close(fd);
        fd = sub;
        full = cat({full, "/", name});
    }
    // Sixteen levels add 16 x 251 = 4016 bytes, separators included, so this holds when the
    // temporary directory's own path is under 80 bytes. The file adds another 251 and takes the
    // path past the limit.
    ASSERT_LT(full.size(), 4096u);
    std::string file(250, 'z');
    int f = openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "12345", 5), 5);
    close(f);
    close(fd);
    full = cat({full, "/", file});
    ASSERT_GT(full.size(), 4095u);
    {
        Scan scan(dir.path());
        ASSERT_EQ(scan.state(), QD_SCAN_DONE);
        EXPECT_EQ(scan.top(1), cat({"[{\"path\":\"", full, "\",\"size\":5}]"}));
        Json tree = JsonReader::parse(scan.tree());
        EXPECT_EQ(tree["total_files"].number, 1u);
        EXPECT_EQ(tree["total_dirs"].number, 16u);
    }
    // The tree is emptied through descriptors here, because the file's full path is too long to be
    // passed to the system.
    fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_below(fd);
    close(fd);
}

// 16,385 sparse files of 2^50 bytes hold 2^64 + 2^50 bytes: every sum that
// passes 2^64 - 1 stays there instead of wrapping round to 1 PiB.
TEST(Reports, SumsSaturateAtTheLargestNumber) {
    qdt::TempDir dir;
    dir.mkdir("m");
    // Many disk file systems do not allow a single file of 2^50 bytes; tmpfs does. Sparse files
    // take no data pages, so 64 MiB is enough, but the inode count has to cover the 16,385 files
    // and their directory.
    qdt::Mount tmpfs("qd-test", dir / "m", "tmpfs", 0, "size=64m,nr_inodes=40000");
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    constexpr int files = 16385;
    constexpr uint64_t each = uint64_t{1} << 50;
    const std::string max = "18446744073709551615";
    for (int i = 0; i < files; i++) dir.file(cat({"m/all/f", std::to_string(i), ".big"}), each, true);
    Scan scan(dir / "m");
    ASSERT_EQ(scan.state(), QD_SCAN_DONE);
    Json tree = JsonReader::parse(scan.tree());
    // The sum stops at 18446744073709551615 at three separate places: the root's total, the
    // directory's size and the row of the extension. The file count stays exact.
    EXPECT_EQ(tree["total_size"].text, max);
    EXPECT_EQ(tree["total_files"].number, static_cast<uint64_t>(files));
    ASSERT_EQ(tree["children"].items.size(), 1u);
    EXPECT_EQ(tree["children"].items[0]["size"].text, max);
    EXPECT_EQ(scan.extensions(), cat({"[{\"ext\":\".big\",\"total_size\":", max, ",\"count\":16385}]"}));
    Json top = JsonReader::parse(scan.top(2));
    ASSERT_EQ(top.items.size(), 2u);
    // A single file's size is far below the limit and has to come out unchanged, which shows that
    // only sums are held back.
    EXPECT_EQ(top.items[1]["size"].number, each);
}

TEST(Reports, DeepTreeIsWrittenWhole) {
    qdt::TempDir dir;
    constexpr int levels = 1500;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::string path = dir.path();
    for (int level = 0; level < levels; level++) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int sub = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(sub, 0);
        close(fd);
        fd = sub;
        // Kept beside the descriptors just to build the expected path; 1500 levels add 3000 bytes
        // to it.
        path.append("/d");
    }
    int f = openat(fd, "leaf.bin", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "abc", 3), 3);
    close(f);
    close(fd);
    {
        Scan scan(dir.path());
        ASSERT_EQ(scan.state(), QD_SCAN_DONE);
        EXPECT_EQ(scan.top(5), cat({"[{\"path\":\"", path, "/leaf.bin\",\"size\":3}]"}));
        EXPECT_EQ(scan.extensions(), "[{\"ext\":\".bin\",\"total_size\":3,\"count\":1}]");
        // The reader recurses as well: about 3,000 nested calls of value() for this document.
        Json tree = JsonReader::parse(scan.tree());
        EXPECT_EQ(tree["total_dirs"].number, static_cast<uint64_t>(levels));
        const Json* e = &tree;
        // Follows the only child downwards from the root. The loop ends at the entry without
        // children, the file, after 1500 directories and one more step, so depth is 1501. A
        // document cut short would end earlier.
        int depth = 0;
        while (e->has("children")) {
            ASSERT_EQ((*e)["children"].items.size(), 1u);
            e = &(*e)["children"].items[0];
            EXPECT_EQ((*e)["size"].number, 3u);
            depth++;
        }
        EXPECT_EQ(depth, levels + 1);
        EXPECT_EQ((*e)["name"].text, "leaf.bin");
    }
    fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_below(fd);
    close(fd);
}

TEST(Reports, ScansOfDifferentIdsReportAtTheSameTime) {
    constexpr int scans = 4;
    std::vector<std::unique_ptr<qdt::TempDir>> dirs;
    std::vector<std::unique_ptr<Scan>> done;
    for (int s = 0; s < scans; s++) {
        dirs.push_back(std::make_unique<qdt::TempDir>());
        for (int i = 0; i < 300; i++) {
            char rel[64];
            // For scan 1 and i = 10 this gives d3/f010.e1 with 371 % 200 = 171 bytes. The scan
            // number enters both the extension and the size, so a report mixed up between two ids
            // would differ.
            snprintf(rel, sizeof rel, "d%d/f%03d.e%d", i % 7, i, (i + s) % 5);
            dirs.back()->file(rel, static_cast<uint64_t>((i * 37 + s) % 200));
        }
        done.push_back(std::make_unique<Scan>(dirs.back()->path()));
        ASSERT_EQ(done.back()->state(), QD_SCAN_DONE);
    }
    // Holds the threads until the last has arrived, so that their report calls overlap instead of
    // running one after another.
    std::latch start(scans);
    // Sized before the threads start. Each thread writes only the elements at its own index, so no
    // lock is needed, and the join below comes before any reading.
    std::vector<std::string> trees(scans), tops(scans), exts(scans);
    std::vector<std::thread> threads;
    for (int s = 0; s < scans; s++) {
        threads.emplace_back([&, s] {
            int id = done[s]->id();
            start.arrive_and_wait();
            trees[s] = disk_scan_result(id);
            // The counts run from 1 to 50, each call replacing the text of the one before. The
            // copy that remains is the one for 50, which is compared with a fresh request
            // afterwards.
            for (int i = 0; i < 50; i++) tops[s] = disk_get_top(id, 1 + i);
            exts[s] = disk_get_extensions(id);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int s = 0; s < scans; s++) {
        EXPECT_EQ(done[s]->tree(), trees[s]);
        EXPECT_EQ(done[s]->top(50), tops[s]);
        EXPECT_EQ(done[s]->extensions(), exts[s]);
        Json tree = JsonReader::parse(trees[s]);
        EXPECT_EQ(tree["total_files"].number, 300u);
        for (const Json& d : tree["children"].items) {
            // Begins at the largest value so that the first file passes; from then on no file may
            // be larger than the one before it. Equal sizes are allowed.
            uint64_t prev = UINT64_MAX;
            for (const Json& f : d["children"].items) {
                EXPECT_LE(f["size"].number, prev);
                prev = f["size"].number;
            }
        }
    }
}

// Names together holding every byte from 0x01 to 0xFF but "/".
TEST(Reports, EveryByteOfANameIsEscapedInAllThreeReports) {
    std::string low, high;
    for (int b = 0x01; b <= 0x7F; b++)
        if (b != '/') low += static_cast<char>(b);
    // The counter is an int: an unsigned char would wrap from 0xFF to 0 and the loop would not
    // end.
    for (int b = 0x80; b <= 0xFF; b++) high += static_cast<char>(b);
    std::string low_no_dot = low;
    // A second dot would move the start of the extension. With it gone, the dot after the x is the
    // last one in the name, and the extension covers all the remaining bytes.
    low_no_dot.erase(low_no_dot.find('.'), 1);

    const std::string dir_name = low;                      // 126 bytes, dot included
    const std::string deep_file = cat({"y.", high});       // extension: the dot and 0x80..0xFF
    const std::string top_file = cat({"x.", low_no_dot});  // extension: the dot and the rest of 0x01..0x7F
    qdt::TempDir dir;
    // The names have 126, 130 and 127 bytes, within the usual limit of 255. The larger file lies
    // in the directory, so the directory comes first in the tree.
    dir.file(cat({dir_name, "/", deep_file}), 20);
    dir.file(top_file, 10);

    Scan scan(dir.path());
    ASSERT_EQ(scan.state(), QD_SCAN_DONE);
    const std::string p = dir.path();
    std::string tree = scan.tree();
    EXPECT_EQ(tree, cat({"{\"path\":", json_string(p), ",\"total_size\":30,\"total_files\":2,\"total_dirs\":1,",
                         "\"scan_time_ms\":", scan_time_of(tree), ",\"children\":[{\"name\":", json_string(dir_name),
                         ",\"size\":20,\"files\":1,\"is_dir\":true,\"children\":[{\"name\":", json_string(deep_file),
                         ",\"size\":20,\"files\":1,\"is_dir\":false}]},{\"name\":", json_string(top_file),
                         ",\"size\":10,\"files\":1,\"is_dir\":false}]}"}));
    EXPECT_EQ(scan.top(5), cat({"[{\"path\":", json_string(cat({p, "/", dir_name, "/", deep_file})),
                                ",\"size\":20},{\"path\":", json_string(cat({p, "/", top_file})), ",\"size\":10}]"}));
    EXPECT_EQ(scan.extensions(), cat({"[{\"ext\":", json_string(cat({".", high})),
                                      ",\"total_size\":20,\"count\":1},{\"ext\":", json_string(cat({".", low_no_dot})),
                                      ",\"total_size\":10,\"count\":1}]"}));

    // The reader recovers every name byte for byte.
    Json parsed = JsonReader::parse(tree);
    // These names are not valid UTF-8 as a whole, so they are read back with the bytewise reader;
    // the Python test uses proper text.
    EXPECT_EQ(parsed["children"].items[0]["name"].text, dir_name);
    EXPECT_EQ(parsed["children"].items[0]["children"].items[0]["name"].text, deep_file);
}

TEST(Reports, TreeOfUtf8NamesParsesWithPython) {
    const std::vector<std::string> names = {
        "caf\xc3\xa9.txt",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
        "emoji-\xf0\x9f\x98\x80.png",
        "quote\"back\\slash",
        "tab\there",
        "new\nline\rreturn",
        "ctl\x01\x1b\x1f",
        "space name",
        "del\x7f",
    };
    qdt::TempDir dir;
    uint64_t size = 1;
    // The nine files get 1 to 9 bytes in the order of the list, 45 in all, inside one directory
    // whose name is itself not plain ASCII.
    for (const std::string& n : names) dir.file(cat({"d\xc3\xbcr/", n}), size++);
    Scan scan(dir.path());
    ASSERT_EQ(scan.state(), QD_SCAN_DONE);
    // Written only after the scan has finished, so the report does not count itself among the
    // files.
    std::string report_path = dir / "report.json";
    {
        FILE* out = fopen(report_path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::string tree = scan.tree();
        fwrite(tree.data(), 1, tree.size(), out);
        fclose(out);
    }
    // Python prints every name it finds as hex, with the totals.
    std::string script =
        cat({"python3 -c 'import json,sys\n"
             "d=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
             "def walk(e):\n"
             "  print(e[\"name\"].encode(\"utf-8\").hex(), e[\"size\"], e[\"files\"], e[\"is_dir\"])\n"
             "  for c in e.get(\"children\", []): walk(c)\n"
             "print(d[\"total_size\"], d[\"total_files\"], d[\"total_dirs\"])\n"
             "for c in d[\"children\"]: walk(c)\n' ",
             report_path, " 2>&1"});
    // The script stands between single quotes for the shell and therefore uses only double quotes
    // inside. Its error output is joined to the normal output, so a failure shows the Python
    // traceback.
    FILE* py = popen(script.c_str(), "r");
    ASSERT_NE(py, nullptr);
    std::string output;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, py)) output.append(buf, n);
    int status = pclose(py);
    ASSERT_EQ(status, 0) << output;

    // Matches Python's hex(): two lower-case digits a byte. The byte is unsigned, since a negative
    // char would be widened and print as ffffffc3, cut to ff by the buffer.
    auto hex = [](const std::string& s) {
        std::string out;
        char two[3];
        for (unsigned char c : s) {
            snprintf(two, sizeof two, "%02x", c);
            out += two;
        }
        return out;
    };
    std::set<std::string> want_lines;
    // Starts again at 1 so that the names are paired with the same sizes as when the files were
    // made.
    size = 1;
    for (const std::string& n : names) want_lines.insert(cat({hex(n), " ", std::to_string(size++), " 1 False"}));
    want_lines.insert(cat({hex("d\xc3\xbcr"), " 45 9 True"}));
    want_lines.insert("45 9 1");
    // Compared as sets, so the order of the lines plays no part here.
    std::set<std::string> got_lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        got_lines.insert(output.substr(start, end - start));
        start = end == std::string::npos ? output.size() : end + 1;
    }
    EXPECT_EQ(got_lines, want_lines) << output;
}

TEST(Reports, NumbersIgnoreTheHostLocale) {
    // The locale belongs to the whole process, so it is set back to C at the end for the tests
    // that follow.
    if (!setlocale(LC_ALL, "de_DE.UTF-8")) {
        GTEST_SKIP() << "the locale de_DE.UTF-8 is not installed (scripts/setup installs it)";
    }
    char probe[16];
    // Proves that the locale really changes how numbers print; without a decimal comma here the
    // rest of the test would show nothing.
    snprintf(probe, sizeof probe, "%.1f", 3.0);
    EXPECT_STREQ(probe, "3,0") << "the locale should write a decimal comma";
    qdt::TempDir dir;
    dir.file("a.txt", 1200);
    {
        Scan scan(dir.path());
        ASSERT_EQ(scan.state(), QD_SCAN_DONE);
        std::string tree = scan.tree();
        std::string t = scan_time_of(tree);
        // scan_time_of accepts only a full stop, so a time printed as 3,0 would turn up here as
        // the missing value.
        EXPECT_NE(t, "<no scan time>") << tree;
        EXPECT_NE(tree.find(cat({"\"scan_time_ms\":", t, ",\"children\":"})), std::string::npos) << tree;
        EXPECT_NO_THROW(JsonReader::parse(tree));
        EXPECT_EQ(scan.top(1), cat({"[{\"path\":\"", dir.path(), "/a.txt\",\"size\":1200}]"}));
    }
    setlocale(LC_ALL, "C");
}

// ------------------------------------------------- a real tree, independently

struct Census {
    uint64_t total_size = 0, files = 0, dirs = 0;
    std::vector<uint64_t> sizes;
    std::map<std::string, std::pair<uint64_t, uint64_t>> extensions;  // ext -> total, count
    // The sorted sizes take no part in the comparison; the totals, the counts and the table of
    // extensions decide.
    bool operator==(const Census& o) const {
        return total_size == o.total_size && files == o.files && dirs == o.dirs && extensions == o.extensions;
    }
};

// nftw passes no argument of the caller's to its callback, so the census being filled is reached
// through this pointer. Only one walk can run at a time.
Census* s_census;

// Called by nftw for each entry it meets. Returning 0 keeps the walk going; any other value would
// end it early and leave the census short.
int census_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    // Level 0 is the root, which the reports do not count among their directories.
    if (ftw->level == 0) return 0;
    // A directory that cannot be read still counts as one, though nothing below it is seen.
    if (type == FTW_D || type == FTW_DNR || type == FTW_DP) {
        s_census->dirs++;
        return 0;
    }
    if (type == FTW_SL || type == FTW_SLN) return 0;  // links are not followed, and not listed
    // For FTW_NS the stat call failed and the buffer holds nothing usable, so the entry counts as
    // a file of 0 bytes.
    uint64_t size = type == FTW_NS ? 0 : static_cast<uint64_t>(st->st_size);
    s_census->files++;
    s_census->total_size += size;
    s_census->sizes.push_back(size);
    const char* name = path + ftw->base;
    const char* dot = strrchr(name, '.');
    // The extension starts at the last dot and includes it: archive.tar.gz falls under .gz. A name
    // whose only dot is its first byte, such as .profile, has none and adds no row.
    if (dot && dot != name) {
        auto& row = s_census->extensions[dot];
        row.first += size;
        row.second++;
    }
    return 0;
}

Census take_census(const char* root) {
    Census c;
    s_census = &c;
    // FTW_PHYS reports symbolic links as links instead of following them, and 64 is the most
    // directories nftw holds open at once.
    nftw(root, census_entry, 64, FTW_PHYS);
    // Sorting through reverse iterators puts the largest first, so that position i can be compared
    // with entry i of the largest-files report.
    std::sort(c.sizes.rbegin(), c.sizes.rend());
    return c;
}

TEST(Reports, RealTreeMatchesAnIndependentCount) {
    const char* root = "/usr/share";
    // Packages may be installed meanwhile: count until the tree holds still.
    for (int attempt = 0; attempt < 3; attempt++) {
        Census before = take_census(root);
        Scan scan(root);
        ASSERT_EQ(scan.state(), QD_SCAN_DONE);
        std::string top_text = scan.top(100);
        std::string ext_text = scan.extensions();
        std::string tree_text = scan.tree();
        Census after = take_census(root);
        // The scan lies between two counts. If they differ, the tree changed meanwhile and the
        // attempt proves nothing, so another is made. Only reports from a steady tree are judged.
        if (!(before == after)) continue;
        // Makes sure that there is something to compare, and that the hundred largest files asked
        // for exist.
        ASSERT_GT(before.files, 100u);

        Json tree = JsonReader::parse(tree_text);
        // Compares the names in the order they were written, so a moved, extra or missing member
        // fails.
        EXPECT_EQ(tree.keys(), (std::vector<std::string>{"path", "total_size", "total_files", "total_dirs",
                                                         "scan_time_ms", "children"}));
        EXPECT_EQ(tree["path"].text, root);
        EXPECT_EQ(tree["total_size"].number, before.total_size);
        EXPECT_EQ(tree["total_files"].number, before.files);
        EXPECT_EQ(tree["total_dirs"].number, before.dirs);

        // Every directory: children largest first, sums that add up.
        std::vector<const Json*> stack{&tree};
        uint64_t objects = 0;
        while (!stack.empty()) {
            const Json* e = stack.back();
            stack.pop_back();
            // Files and empty directories have no children member, so they add nothing further to
            // check.
            if (!e->has("children")) continue;
            uint64_t size = 0, files = 0, prev = UINT64_MAX;
            for (const Json& c : (*e)["children"].items) {
                objects++;
                EXPECT_LE(c["size"].number, prev);
                prev = c["size"].number;
                size += c["size"].number;
                files += c["files"].number;
                // The pointers refer into the parsed document, which is not altered during the
                // walk, so they stay valid. The explicit stack replaces recursion.
                stack.push_back(&c);
            }
            // The root names its sums differently from the entries below it; what they have to add
            // up to is the same.
            const char* size_key = e == &tree ? "total_size" : "size";
            const char* files_key = e == &tree ? "total_files" : "files";
            EXPECT_EQ((*e)[size_key].number, size);
            EXPECT_EQ((*e)[files_key].number, files);
        }
        // The root is in neither number: it was not counted as anyone's child, and the census
        // skips level 0.
        EXPECT_EQ(objects, before.files + before.dirs);

        Json top = JsonReader::parse(top_text);
        ASSERT_EQ(top.items.size(), 100u);
        for (size_t i = 0; i < top.items.size(); i++) {
            const Json& f = top.items[i];
            EXPECT_EQ(f.keys(), (std::vector<std::string>{"path", "size"}));
            // Compared by rank and size, not by path, since files of equal size may come in either
            // order. The lstat below then shows that the path exists and has that size.
            EXPECT_EQ(f["size"].number, before.sizes[i]) << i;
            struct stat st;
            ASSERT_EQ(lstat(f["path"].text.c_str(), &st), 0) << f["path"].text;
            EXPECT_EQ(static_cast<uint64_t>(st.st_size), f["size"].number);
        }

        Json ext = JsonReader::parse(ext_text);
        std::map<std::string, std::pair<uint64_t, uint64_t>> rows;
        uint64_t prev = UINT64_MAX;
        for (const Json& r : ext.items) {
            EXPECT_EQ(r.keys(), (std::vector<std::string>{"ext", "total_size", "count"}));
            EXPECT_LE(r["total_size"].number, prev);
            prev = r["total_size"].number;
            // emplace reports false if the key is already there, so an extension split over two
            // rows is caught here instead of being merged silently.
            EXPECT_TRUE(rows.emplace(r["ext"].text, std::make_pair(r["total_size"].number, r["count"].number)).second)
                << "row twice: " << r["ext"].text;
        }
        EXPECT_EQ(rows, before.extensions);
        // One steady attempt is enough; the skip below is reached only after three attempts in
        // which the tree changed.
        return;
    }
    GTEST_SKIP() << root << " kept changing during the test";
}

}  // namespace
