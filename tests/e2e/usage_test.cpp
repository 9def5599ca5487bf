// Disk usage, hard links, one file system, exclusions and read errors, held
// against du (and against ncdu and gdu reading the export) on real trees.
//
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3, and std::regex internals as uninitialised under the
// sanitizers (both false positives).
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "engine/usage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "engine/scanner.hpp"
#include "fixture.hpp"
#include "quindaro_disk.h"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line; its standard output, error and status.
Outcome sh(const std::string& cmd) {
    qdt::TempDir io;
    std::string line = cmd + " >" + quote(io / "out") + " 2>" + quote(io / "err") + " </dev/null";
    int raw = system(line.c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    r.out = qdt::read_file(io / "out");
    r.err = qdt::read_file(io / "err");
    return r;
}

std::string program(const std::vector<std::string>& args) {
    std::string cmd = quote(PROGRAM);
    for (const std::string& a : args) cmd += " " + quote(a);
    return cmd;
}

const char AS_NOBODY[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";

// The first field of `du -s -B1 [flags] PATH`: allocated bytes, each inode once.
uint64_t du(const std::string& path, const std::string& flags = "", const char* prefix = "") {
    Outcome r = sh(prefix + std::string("du -s -B1 ") + flags + " " + quote(path));
    EXPECT_EQ(r.err.find("du: invalid"), std::string::npos) << r.err;
    return std::stoull(r.out);
}

uint64_t field(const std::string& doc, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(doc, m, std::regex("\"" + name + "\":([0-9]+)"))) {
        ADD_FAILURE() << name << " missing in " << doc;
        return 0;
    }
    return std::stoull(m[1]);
}

struct ResultDeleter {
    void operator()(qd_scan_result* r) const { qd_scan_result_free(r); }
};
using ResultPtr = std::unique_ptr<qd_scan_result, ResultDeleter>;

ResultPtr scan(const std::string& path) {
    qd_scan_options options{path.c_str(), 0, false, true};
    ResultPtr r(qd_scanner_scan(&options));
    EXPECT_NE(r, nullptr);
    return r;
}

void write_at(const std::string& path, off_t offset, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
}

void hard_link(const qdt::TempDir& dir, const std::string& from, const std::string& to) {
    ASSERT_EQ(link((dir / from).c_str(), (dir / to).c_str()), 0) << from << " -> " << to;
}

// Sparse files, files of one byte and of a few blocks, hard links within a
// directory, across siblings and cousins, fast and slow symbolic links, an
// empty directory.
// `slow_link`: also a symbolic link long enough to take a block of its own.
void make_usage_fixture(const qdt::TempDir& dir, bool slow_link = true) {
    dir.file("sparse/huge", uint64_t{1} << 30, true);
    write_at(dir / "sparse/holes", 0, "head");
    write_at(dir / "sparse/holes", 8 << 20, "middle");
    write_at(dir / "sparse/holes", 32 << 20, "tail");
    dir.file("small/one", 1);
    dir.file("small/two", 1);
    dir.file("small/blocks", 3 * 4096 + 17);
    dir.file("links/a/data", 50000);
    dir.mkdir("links/b");
    dir.mkdir("links/c/deep");
    hard_link(dir, "links/a/data", "links/a/again");   // within one directory
    hard_link(dir, "links/a/data", "links/b/data");    // across siblings
    hard_link(dir, "links/a/data", "links/c/deep/x");  // and further down
    dir.file("links/b/pair", 9000);
    hard_link(dir, "links/b/pair", "links/c/pair");
    dir.file("links/outside", 7000);  // another name outside the scanned part
    hard_link(dir, "links/outside", "small/inside");
    dir.symlink("one", "small/fast");
    if (slow_link) dir.symlink(std::string(200, 's'), "small/slow");
    dir.symlink("../links", "small/dirlink");
    dir.mkdir("empty");
}

std::vector<std::string> directories_below(const std::string& root) {
    std::vector<std::string> dirs = {""};
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink()) dirs.push_back(std::filesystem::relative(e.path(), root).string());
    return dirs;
}

}  // namespace

TEST(DiskUsage, EveryDirectoryEqualsDuOnThatDirectory) {
    qdt::TempDir dir;
    make_usage_fixture(dir);
    ResultPtr r = scan(dir.path());
    ASSERT_NE(r, nullptr);
    for (const std::string& rel : directories_below(dir.path())) {
        const qd_entry* e = qdt::find_entry(r.get(), rel);
        ASSERT_NE(e, nullptr) << rel;
        EXPECT_EQ(qd_usage_size(r.get(), e, QD_MEASURE_DISK), du(rel.empty() ? dir.path() : dir / rel)) << rel;
    }
    // The scanned part of a linked file's names counts it once: "inside" here.
    EXPECT_EQ(qd_usage_size(r.get(), qdt::find_entry(r.get(), "small"), QD_MEASURE_DISK), du(dir / "small"));
    Outcome summary = sh(program({"--summary", dir.path()}));
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(field(summary.out, "disk_usage"), du(dir.path()));
    EXPECT_EQ(field(summary.out, "read_errors"), 0u);
    // The same with a whole pool or none: the result does not depend on the order.
    if (sh("command -v taskset").status == 0) {
        Outcome again = sh("taskset -c 0 " + program({"--summary", dir.path()}));
        EXPECT_EQ(field(again.out, "disk_usage"), du(dir.path()));
    }
}

// Following links, a directory met twice and a file of several names met
// through a link count once, where they are first met, as du -L counts them.
TEST(DiskUsage, FollowingLinksEqualsDuL) {
    qdt::TempDir dir;
    dir.file("links/a/data", 50000);
    dir.file("links/b/pair", 9000);
    hard_link(dir, "links/a/data", "links/b/data");
    dir.mkdir("links/c/deep");
    dir.file("small/blocks", 3 * 4096 + 17);
    dir.symlink("../links", "small/dirlink");
    dir.symlink("../links/a/data", "small/filelink");
    dir.symlink("../small", "links/back");
    dir.symlink("../links/c", "links/a/cousin");
    Outcome summary = sh(program({"-L", "--summary", dir.path()}));
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(field(summary.out, "disk_usage"), du(dir.path(), "-L"));
}

// The library's documents count every name's bytes, as they always have.
TEST(DiskUsage, HostDocumentsKeepEveryNameAndNoNewMembers) {
    qdt::TempDir dir;
    make_usage_fixture(dir);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    std::string tree = disk_scan_result(id);
    uint64_t every_name = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) every_name += static_cast<uint64_t>(st.st_size);
    }
    EXPECT_EQ(field(tree, "total_size"), every_name);
    for (const char* absent : {"disk_usage", "dsize", "read_error", "excluded", "marks"})
        EXPECT_EQ(tree.find(absent), std::string::npos) << absent;
    std::string top = disk_get_top(id, 100);
    EXPECT_EQ(top.find("disk_usage"), std::string::npos);
    // The program's --json is the report of the second family instead, with
    // both sizes, each inode once.
    char* report = qdisk_report_tree(id, QDISK_MEASURE_DISK, 0);
    ASSERT_NE(report, nullptr);
    std::string report_text = report;
    qdisk_text_free(report);
    disk_free(id);
    Outcome json = sh(program({"--json", dir.path()}));
    ASSERT_EQ(json.status, 0);
    std::regex time("\"scan_time_ms\":[0-9.]+");
    EXPECT_EQ(std::regex_replace(json.out, time, "T"), std::regex_replace(report_text, time, "T") + "\n");
}

// Root reads everything, so du and the program run as nobody.
TEST(DiskUsage, UnreadableDirectoriesAreCountedAndReported) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    qdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    dir.file("open/f", 5000);
    dir.file("closed/secret", 9000);   // neither listed nor entered
    dir.file("locked/secret", 9000);   // entered, not listed
    dir.file("listonly/file", 20000);  // listed, not entered
    dir.file("listonly/sub/deep", 20000);
    ASSERT_EQ(chmod((dir / "closed").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir / "locked").c_str(), 0311), 0);
    ASSERT_EQ(chmod((dir / "listonly").c_str(), 0644), 0);
    Outcome r = sh(AS_NOBODY + program({"--summary", dir.path()}));
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run the program as nobody";
    EXPECT_EQ(r.status, 1) << r.err;
    // closed, locked, listonly (its entries), listonly/sub (cannot be entered)
    EXPECT_EQ(field(r.out, "read_errors"), 4u);
    EXPECT_EQ(r.err,
              "quindaro-disk: 4 directories could not be read, e.g. " + (dir / "closed") + ": Permission denied\n");
    Outcome d = sh(AS_NOBODY + std::string("du -s -B1 ") + quote(dir.path()));
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(field(r.out, "disk_usage"), std::stoull(d.out));
    // Every document is still printed.
    Outcome all = sh(AS_NOBODY + program({"--json", "--top", "2", "--summary", dir.path()}));
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 3);
}

TEST(DiskUsage, OneDirectoryReadErrorIsTheOnlyExample) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    qdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string name = "x\033]2;T\007\033[2J";  // a name that would drive the terminal
    dir.file(name + "/f", 10);
    ASSERT_EQ(chmod((dir / name).c_str(), 0), 0);
    Outcome r = sh(AS_NOBODY + program({dir.path()}));
    if (r.status == 126 || r.status == 127) GTEST_SKIP() << "cannot run the program as nobody";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "quindaro-disk: 1 directory could not be read: '" + dir.path() +
                         "/x'$'\\033'']2;T'$'\\a\\033''[2J': Permission denied\n");
    EXPECT_EQ(r.err.find('\033'), std::string::npos);
}

TEST(DiskUsage, OneFileSystemEqualsDuX) {
    qdt::TempDir dir;
    make_usage_fixture(dir);
    dir.mkdir("mnt");
    qdt::Mount tmpfs("qd-test", dir / "mnt", "tmpfs", 0, "size=8m");
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    dir.file("mnt/inner/file", 100000);
    dir.file("mnt/top", 5000);
    Outcome x = sh(program({"-x", "--summary", dir.path()}));
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(field(x.out, "disk_usage"), du(dir.path(), "-x"));
    Outcome longer = sh(program({"--one-file-system", "--summary", dir.path()}));
    EXPECT_EQ(field(longer.out, "disk_usage"), du(dir.path(), "-x"));
    // Rooted on the mount, everything in it is read.
    Outcome inside = sh(program({"-x", "--summary", dir / "mnt"}));
    EXPECT_EQ(field(inside.out, "disk_usage"), du(dir / "mnt", "-x"));
}

TEST(DiskUsage, ExclusionsEqualDuExclude) {
    qdt::TempDir dir;
    make_usage_fixture(dir);
    dir.file("src/main.c", 3000);
    dir.file("src/main.o", 30000);
    dir.file("src/lib/util.o", 12000);
    dir.file("src/gen/table.c", 5000);
    dir.file("build/out/big", 100000);
    dir.file("src/build/nested", 8000);
    dir.file("obj.o/readme", 4000);  // a directory matching "*.o"
    qdt::TempDir io;
    {
        FILE* f = fopen((io / "patterns").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("*.o\n\nbuild\n", f);
        fclose(f);
    }
    const struct {
        std::vector<std::string> ours;
        std::string dus;
    } cases[] = {
        {{"--exclude", "*.o", "--exclude", "build"}, "--exclude='*.o' --exclude=build"},
        {{"--exclude=*.o", "--exclude=build"}, "--exclude='*.o' --exclude=build"},
        {{"--exclude-from", io / "patterns"}, "--exclude-from=" + quote(io / "patterns")},
        {{"--exclude", "src/gen"}, "--exclude=src/gen"},
        {{"--exclude", "links/?/data"}, "--exclude='links/?/data'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.ours;
        args.push_back("--summary");
        args.push_back("--json");
        args.push_back(dir.path());
        Outcome r = sh(program(args));
        ASSERT_EQ(r.status, 0) << c.dus << r.err;
        EXPECT_EQ(field(r.out, "disk_usage"), du(dir.path(), c.dus)) << c.dus;
    }
    // The tree holds what was left out only marked so, counting nothing,
    // and nothing below it; the largest files leave it out.
    Outcome json = sh(program({"--exclude", "*.o", "--exclude", "build", "--json", "--top", "100", dir.path()}));
    std::string tree_line = json.out.substr(0, json.out.find('\n'));
    std::string top_line = json.out.substr(json.out.find('\n') + 1);
    std::regex left_out(
        "\"name\":\"(build|[^\"]*\\.o)\",(\"[a-z_]+\":[^,]*,){4}\"is_dir\":(true|false),\"marks\":\\[([^\\]]*)\\]");
    int marked = 0;
    for (std::sregex_iterator it(tree_line.begin(), tree_line.end(), left_out), end; it != end; ++it, ++marked)
        EXPECT_EQ((*it)[4].str(), "\"excluded\"") << (*it)[0].str();
    EXPECT_GT(marked, 0) << tree_line;
    EXPECT_EQ(tree_line.find("nested"), std::string::npos);
    EXPECT_EQ(top_line.find(".o\""), std::string::npos) << top_line;
    EXPECT_EQ(top_line.find("/build"), std::string::npos) << top_line;
    // A pattern file that cannot be read is a usage error.
    Outcome bad = sh(program({"--exclude-from", io / "missing", dir.path()}));
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "quindaro-disk: cannot read patterns from " + (io / "missing") +
                           ": No such file or directory\nTry 'quindaro-disk --help' for more information.\n");
    EXPECT_EQ(sh(program({"--exclude-from", dir.path(), dir.path()})).status, 2);
    EXPECT_EQ(sh(program({"--exclude"})).status, 2);
}

TEST(DiskUsage, CacheDirectoriesAreLeftOutOnRequest) {
    qdt::TempDir dir;
    dir.file("keep/f", 10000);
    dir.file("cache/blob", 200000);
    {
        FILE* f = fopen((dir / "cache/CACHEDIR.TAG").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("Signature: 8a477f597d28d172789f06886806bc55\n", f);
        fclose(f);
    }
    Outcome with = sh(program({"--exclude-caches", "--summary", dir.path()}));
    Outcome without = sh(program({"--summary", dir.path()}));
    EXPECT_EQ(field(with.out, "disk_usage"), du(dir.path(), "--exclude=cache"));
    EXPECT_EQ(field(without.out, "disk_usage"), du(dir.path()));
    EXPECT_EQ(field(with.out, "total_size"), 10000u);
}

// ncdu and gdu read the export and arrive at du's disk usage. gdu takes
// 4096 bytes for every directory it reads from a file, whatever its dsize
// says, so its figure is du's only where every directory (its own blocks and
// its symbolic links') takes one block: the fixture without the slow link.
TEST(DiskUsage, NcduAndGduReadTheExportsDiskUsage) {
    if (sh("command -v ncdu && command -v gdu").status != 0) GTEST_SKIP() << "ncdu or gdu is not installed";
    qdt::TempDir dir, io;
    make_usage_fixture(dir, false);
    ASSERT_EQ(sh(program({"--export-ncdu", io / "x.json", dir.path()})).status, 0);
    uint64_t expected = du(dir.path());

    Outcome gdu = sh("gdu -f " + quote(io / "x.json") + " -n -p -c -s --no-prefix");
    ASSERT_EQ(gdu.status, 0) << gdu.err;
    EXPECT_EQ(std::stoull(gdu.out), expected) << gdu.out;

    // ncdu keeps what it read; its own export, each inode once, adds up to du's figure.
    Outcome ncdu = sh("ncdu --ignore-config -f " + quote(io / "x.json") + " -0 -o -");
    ASSERT_EQ(ncdu.status, 0) << ncdu.err;
    uint64_t total = 0;
    std::set<std::string> inodes;
    std::regex info("\\{[^{}]*\\}");
    for (auto it = std::sregex_iterator(ncdu.out.begin(), ncdu.out.end(), info); it != std::sregex_iterator(); ++it) {
        std::string obj = it->str();
        std::smatch m;
        if (!std::regex_search(obj, m, std::regex("\"dsize\":([0-9]+)"))) continue;
        uint64_t dsize = std::stoull(m[1]);
        std::smatch ino;
        if (std::regex_search(obj, ino, std::regex("\"ino\":([0-9]+)")) && !inodes.insert(ino[1]).second) continue;
        total += dsize;
    }
    EXPECT_EQ(total, expected);
    EXPECT_NE(ncdu.out.find("\"hlnkc\":true"), std::string::npos);
}

// The system's own trees at full size. Other programs may change /usr while
// it is read, so a count is taken between two of du's that agree.
TEST(DiskUsage, SystemTreesEqualDu) {
    for (const std::string root : {"/usr", "/var/tmp/qd-corpora/linux-source"}) {
        struct stat st {};
        if (stat(root.c_str(), &st) != 0) continue;
        bool compared = false;
        for (int attempt = 0; attempt < 3 && !compared; attempt++) {
            uint64_t before = du(root);
            Outcome r = sh(program({"--summary", root}));
            if (r.status != 0) break;  // unreadable parts: not this test's business
            if (du(root) != before) continue;
            EXPECT_EQ(field(r.out, "disk_usage"), before) << root;
            compared = true;
        }
    }
}

// No message lets a path or an argument drive the terminal; plain ones read
// as they always have.
TEST(Messages, PathsAndArgumentsAreShownSafely) {
    qdt::TempDir dir;
    const std::string evil = "x\033]2;T\007\033[2J";
    const std::string shown = "'x'$'\\033'']2;T'$'\\a\\033''[2J'";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{evil}, "quindaro-disk: " + shown + ": No such file or directory\n"},
        {{dir / evil},
         "quindaro-disk: '" + dir.path() + "/x'$'\\033'']2;T'$'\\a\\033''[2J': No such file or directory\n"},
        {{"--" + evil},
         "quindaro-disk: unknown option '--x'$'\\033'']2;T'$'\\a\\033''[2J'\n"
         "Try 'quindaro-disk --help' for more information.\n"},
        {{dir.path(), evil},
         "quindaro-disk: more than one PATH given (" + shown +
             ")\n"
             "Try 'quindaro-disk --help' for more information.\n"},
        {{"--export-ncdu", dir / ("no/" + evil), dir.path()},
         "quindaro-disk: '" + dir.path() + "/no/x'$'\\033'']2;T'$'\\a\\033''[2J': No such file or directory\n"},
        {{"--exclude-from", evil, dir.path()},
         "quindaro-disk: cannot read patterns from " + shown +
             ": No such file or directory\n"
             "Try 'quindaro-disk --help' for more information.\n"},
        {{dir / "plain"}, "quindaro-disk: " + (dir / "plain") + ": No such file or directory\n"},
        {{"--nope"}, "quindaro-disk: unknown option '--nope'\nTry 'quindaro-disk --help' for more information.\n"},
    };
    for (const auto& c : cases) {
        Outcome r = sh(program(c.args));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.err.find('\033'), std::string::npos);
    }
}
