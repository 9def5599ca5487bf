// The program as a host of the library's exported calls: what it reaches
// through them (exclusions, -d, several -f files, --compare, the export's
// timestamp) says what it said when it reached the engine directly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

using qdt::number_after;

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

qdt::ProgramRun run(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    return qdt::run_program(PROGRAM, args, in);
}

void write_text(const std::string& file, const std::string& text) {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

struct Tree {
    qdt::TempDir dir;
    Tree() {
        dir.file("build/out.o", 2000);
        dir.file("keep/build", 100);
        dir.file("x/f", 400);
        dir.file("sub/x/f", 300);
        dir.file("a.txt", 50);
    }
};

}  // namespace

// An absolute pattern outside PATH is told, and the scan goes on without
// it; one below PATH leaves its path out.
TEST(CliHost, AnExclusionOutsideThePathIsToldAndTheScanGoesOn) {
    Tree t;
    qdt::ProgramRun r =
        run({"--apparent-size", "--exclude", "/elsewhere/x/", "--exclude", t.dir / "sub", "--summary", t.dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "quindaro-disk: --exclude '/elsewhere/x' names no path below '" + t.dir.path() +
                         "': it leaves out nothing\n");
    EXPECT_EQ(number_after(r.out, "total_size"), 2000u + 100 + 400 + 50) << r.out;
}

// Patterns read from a file reach the scan with what "./" and a trailing
// "/" say, as the same patterns given one by one.
TEST(CliHost, PatternsFromAFileAsFromTheCommandLine) {
    Tree t;
    qdt::TempDir io;
    write_text(io / "patterns", "build/\n./x\n\n*.txt   \n");
    qdt::ProgramRun from_file = run({"--exclude-from", io / "patterns", "--json", t.dir.path()});
    qdt::ProgramRun given =
        run({"--exclude", "build/", "--exclude", "./x", "--exclude", "*.txt", "--json", t.dir.path()});
    ASSERT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(number_after(from_file.out, "total_size"), 100u + 300) << from_file.out;
    auto timeless = [](std::string s) {
        size_t at = s.find("\"scan_time_ms\":");
        return s.erase(at, s.find(',', at) - at);
    };
    EXPECT_EQ(timeless(from_file.out), timeless(given.out));
    // Read from standard input once, by the parser.
    qdt::ProgramRun from_stdin = run({"--exclude-from", "-", "--json", t.dir.path()}, io / "patterns");
    EXPECT_EQ(timeless(from_stdin.out), timeless(given.out));
}

// -d 0 prints the root alone, with the totals of the whole tree.
TEST(CliHost, DepthZeroPrintsTheRootAlone) {
    Tree t;
    qdt::ProgramRun r = run({"-d", "0", "--apparent-size", "--json", t.dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("\"children\""), std::string::npos) << r.out;
    EXPECT_EQ(number_after(r.out, "total_size"), 2000u + 100 + 400 + 300 + 50) << r.out;
}

// Several -f files in one tree, a comparison named by the files, a bad
// file named as given (standard input for "-"), and the export's timestamp.
TEST(CliHost, ImportsComparisonsAndTheExportTimestamp) {
    Tree t;
    qdt::TempDir io;
    auto before = static_cast<uint64_t>(time(nullptr));
    qdt::ProgramRun exported = run({"--export-ncdu", io / "a.json", t.dir.path()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    uint64_t stamp = number_after(qdt::read_file(io / "a.json"), "timestamp");
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, static_cast<uint64_t>(time(nullptr)));
    // An export of the import keeps that timestamp.
    qdt::ProgramRun again = run({"-f", io / "a.json", "--export-ncdu", "-"});
    EXPECT_EQ(again.out, qdt::read_file(io / "a.json"));

    qdt::ProgramRun both = run({"-f", io / "a.json", "-f", io / "a.json", "--summary"});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(both.out.rfind("{\"path\":\"(2 files)\"", 0), 0u) << both.out;

    t.dir.file("new.bin", 5000);
    qdt::ProgramRun changes = run({"--compare", io / "a.json", "--changes", "5", t.dir.path()});
    EXPECT_EQ(changes.status, 0) << changes.err;
    EXPECT_EQ(changes.out.rfind("{\"old\":\"" + io / "a.json" + "\",\"new\":\"" + t.dir.path() + "\",", 0), 0u)
        << changes.out;
    qdt::ProgramRun none = run({"--compare", io / "a.json", "--changes", "0", t.dir.path()});
    EXPECT_NE(none.out.find("\"changes\":[]}"), std::string::npos) << none.out;

    write_text(io / "broken.json", "[1,2,{},\n[{\"name\":\"/r\"},{\"name\":}]]");
    qdt::ProgramRun bad = run({"-f", io / "a.json", "-f", io / "broken.json", "--summary"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind("quindaro-disk: " + io / "broken.json" + ": line 2, column ", 0), 0u) << bad.err;
    EXPECT_EQ(bad.out, "");
    qdt::ProgramRun from_stdin = run({"-f", "-", "--summary"}, io / "broken.json");
    EXPECT_EQ(from_stdin.err.rfind("quindaro-disk: standard input: line 2, column ", 0), 0u) << from_stdin.err;
    // The new tree's file at fault while the old one is read beside it.
    qdt::ProgramRun new_bad = run({"--compare", io / "a.json", "--changes", "1", "-f", io / "broken.json"});
    EXPECT_EQ(new_bad.status, 2);
    EXPECT_EQ(new_bad.err.rfind("quindaro-disk: " + io / "broken.json" + ": line 2, column ", 0), 0u) << new_bad.err;
    qdt::ProgramRun old_bad = run({"--compare", io / "missing.json", "--changes", "1", t.dir.path()});
    EXPECT_EQ(old_bad.status, 2);
    EXPECT_EQ(old_bad.err, "quindaro-disk: " + io / "missing.json" + ": No such file or directory\n");
}
