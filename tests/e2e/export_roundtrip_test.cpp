// `-f X --export-ncdu -` gives back the bytes of X, for exports that ncdu
// (plain and extended), gdu and this program write of one tree: hard links
// across folders, a symbolic link, a named pipe, an empty directory, an
// excluded folder, an unreadable one (unless run as root) and a name of odd
// bytes. Plain, gzip and zstd input, a
// file and standard input, with and without another report first; the
// import counts the files and bytes the scan counts. A peer that is not
// installed is skipped.
//
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3, and std::regex internals as uninitialised under the
// sanitizers (both false positives).
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <regex>
#include <string>

#include "fixture.hpp"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

std::string quote(const std::string& s) { return qdt::Tmux::quote(s); }

// A shell command line's standard output, or "" with a failure when it
// fails. A scan that could not read a folder ends with status 1 (`partial`).
std::string sh(const std::string& cmd, bool partial = false) {
    qdt::TempDir io;
    int raw = system((cmd + " >" + quote(io / "out") + " 2>" + quote(io / "err")).c_str());
    bool ok = raw == 0 || (partial && WIFEXITED(raw) && WEXITSTATUS(raw) == 1);
    EXPECT_TRUE(ok) << cmd << ": status " << raw << ": " << qdt::read_file(io / "err");
    return ok ? qdt::read_file(io / "out") : std::string();
}

bool installed(const std::string& tool) { return system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

struct Writer {
    const char* name;
    const char* tool;  // what must be installed
    // The command that writes the export of DIR to OUT, excluding DIR/skipme.
    std::string (*command)(const std::string& dir, const std::string& out);
};

const Writer WRITERS[] = {
    {"ncdu", "ncdu",
     [](const std::string& dir, const std::string& out) {
         return "ncdu --ignore-config -q --exclude skipme -o " + quote(out) + " " + quote(dir) + " </dev/null";
     }},
    {"ncdu_extended", "ncdu",
     [](const std::string& dir, const std::string& out) {
         return "ncdu --ignore-config -e -q --exclude skipme -o " + quote(out) + " " + quote(dir) + " </dev/null";
     }},
    {"gdu", "gdu",
     [](const std::string& dir, const std::string& out) {
         return "gdu -n -i " + quote(dir + "/skipme") + " -o " + quote(out) + " " + quote(dir) + " </dev/null";
     }},
    {"quindaro_disk", "true",
     [](const std::string& dir, const std::string& out) {
         return quote(PROGRAM) + " --exclude skipme --export-ncdu " + quote(out) + " " + quote(dir);
     }},
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

// The one tree every writer exports.
void make_tree(const qdt::TempDir& d) {
    d.file("a/f1", 5);
    d.file("a/b/big", 10000);
    d.file("a/b/c/deep", 70000);
    d.mkdir("c");
    ASSERT_EQ(link((d / "a/f1").c_str(), (d / "c/hl").c_str()), 0);
    ASSERT_EQ(link((d / "a/b/big").c_str(), (d / "big-again").c_str()), 0);
    d.symlink("../a/f1", "c/sym");
    ASSERT_EQ(mkfifo((d / "c/p").c_str(), 0644), 0);
    d.mkdir("empty");
    d.file("skipme/inside", 100);
    d.file("odd\x01\x7f\xff\"\\\n\t\xc3\xa9 name", 3);
    // An unreadable folder, where permissions hold (not for root).
    d.file("locked/secret", 10);
    chmod((d / "locked").c_str(), 0);
}

// Gives the unreadable folder its permissions back, so the tree can go.
struct Unlock {
    const qdt::TempDir& d;
    ~Unlock() { chmod((d / "locked").c_str(), 0755); }
};

// "total_size":N,"total_files":N of a summary.
std::string counts(const std::string& summary) {
    std::smatch m;
    std::regex re("\"total_size\":[0-9]+,\"total_files\":[0-9]+");
    return std::regex_search(summary, m, re) ? m.str() : "(no counts in " + summary + ")";
}

class ExportRoundTrip : public testing::TestWithParam<Writer> {};

TEST_P(ExportRoundTrip, ImportThenExportGivesTheFileBack) {
    const Writer& w = GetParam();
    if (!installed(w.tool)) GTEST_SKIP() << w.tool << " is not installed";
    qdt::TempDir d, io;
    Unlock unlock{d};
    make_tree(d);
    const std::string x = io / "x.json";
    sh(w.command(d.path(), x), true);
    const std::string original = qdt::read_file(x);
    ASSERT_FALSE(original.empty());
    const std::string program = quote(PROGRAM);
    EXPECT_EQ(sh(program + " -f " + quote(x) + " --export-ncdu -"), original);
    // nlink and ino are in the file for the hard links (gdu writes no nlink).
    EXPECT_NE(original.find("\"ino\":"), std::string::npos);

    sh("gzip -k " + quote(x) + " && zstd -q " + quote(x));
    EXPECT_EQ(sh(program + " -f " + quote(x + ".gz") + " --export-ncdu -"), original) << "gzip";
    EXPECT_EQ(sh(program + " -f " + quote(x + ".zst") + " --export-ncdu -"), original) << "zstd";

    // From standard input, after a report that orders the tree.
    const std::string y = io / "y.json";
    sh(program + " -f - --json --top 2 --export-ncdu " + quote(y) + " <" + quote(x + ".zst"));
    EXPECT_EQ(qdt::read_file(y), original) << "standard input";
    // Compared with an older export: the tree is the same, and so is its export.
    EXPECT_EQ(sh(program + " --compare " + quote(x + ".gz") + " -f " + quote(x) + " --changes 3 --export-ncdu " +
                 quote(y) + " >/dev/null && cat " + quote(y)),
              original)
        << "compared";

    // The files and bytes the import counts are the scan's: the pipe is a
    // file of no bytes, the symbolic link no file.
    const std::string scan = sh(program + " --exclude skipme --summary " + quote(d.path()), true);
    const std::string imported = sh(program + " -f " + quote(x) + " --summary");
    EXPECT_EQ(counts(imported), counts(scan)) << imported << "\n" << scan;
}

INSTANTIATE_TEST_SUITE_P(Writers, ExportRoundTrip, testing::ValuesIn(WRITERS),
                         [](const testing::TestParamInfo<Writer>& p) { return std::string(p.param.name); });

}  // namespace
