// The program's --html report: where it goes, the measure it follows, and
// what the user sees when the file cannot be written. The page itself is
// tested in a browser (tests/browser).
#pragma GCC diagnostic ignored "-Wrestrict"  // g++ 12 misreads short string concatenations at -O3

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

// The tests run the built binary as a child process and judge it only by its exit status, its two
// output streams and the files it leaves.
const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

using Outcome = qdt::ProgramRun;

Outcome run(const std::vector<std::string>& args) { return qdt::run_program(PROGRAM, args); }

// The embedded data of a page: between its JSON script element's tags.
std::string data_of(const std::string& page) {
    // Matched byte for byte, attribute order included. Without this tag the result is "", which
    // the callers see as a missing report.
    const std::string open = "<script type=\"application/json\" id=\"qd-data\">";
    size_t at = page.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    // The closing tag is sought from the data's start, so one belonging to an earlier script
    // cannot end it.
    return page.substr(at, page.find("</script>", at) - at);
}

// A text search, not a JSON parser: it takes the first occurrence of the key at any depth and
// returns the raw text up to the next comma or closing brace. Strings keep their quotes, and a
// value holding a comma would be cut short.
std::string member(const std::string& data, const std::string& key) {
    size_t at = data.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    // Skips the key, its two quotes and the colon: 5 + 3 = 8 characters for "total":.
    at += key.size() + 3;
    return data.substr(at, data.find_first_of(",}", at) - at);
}

}  // namespace

TEST(HtmlReportProgram, WritesThePageToAFileOrToStandardOutput) {
    qdt::TempDir dir;
    dir.file("a/one.txt", 3000);
    dir.file("two.bin", 5000);
    // Only "a" is scanned, so neither two.bin nor the report being written beside it can add to
    // the expected 3000.
    Outcome to_file = run({"--apparent-size", "--html", dir / "report.html", dir / "a"});
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    std::string page = qdt::read_file(dir / "report.html");
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(member(data_of(page), "total"), "3000");

    // With other reports, each in command-line order on standard output.
    Outcome to_stdout = run({"--apparent-size", "--summary", "--html=-", dir / "a"});
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    size_t line = to_stdout.out.find('\n');
    ASSERT_NE(line, std::string::npos);
    // The summary is a single JSON line, so the page must start right after the first newline.
    EXPECT_EQ(to_stdout.out.rfind("{\"path\":", 0), 0u);
    EXPECT_EQ(to_stdout.out.substr(line + 1, 15), "<!DOCTYPE html>");
    EXPECT_EQ(to_stdout.out.substr(to_stdout.out.size() - 8), "</html>\n");
}

TEST(HtmlReportProgram, FollowsTheMeasure) {
    qdt::TempDir dir;
    // 64 MiB in length with almost no blocks, so the two measures differ widely: the bounds below
    // leave disk usage up to 1 MiB for directory blocks.
    dir.file("sparse.img", 64u << 20, true);
    Outcome disk = run({"--html", "-", dir.path()});
    Outcome apparent = run({"--apparent-size", "--html", "-", dir.path()});
    ASSERT_EQ(disk.status, 0) << disk.err;
    ASSERT_EQ(apparent.status, 0) << apparent.err;
    EXPECT_EQ(member(data_of(disk.out), "measure"), "\"disk usage\"");
    EXPECT_EQ(member(data_of(apparent.out), "measure"), "\"apparent size\"");
    EXPECT_LT(std::stoull(member(data_of(disk.out), "total")), 1u << 20);
    EXPECT_GE(std::stoull(member(data_of(apparent.out), "total")), 64u << 20);
}

// The page labels sizes as the browser does: --si asks for steps of 1000.
TEST(HtmlReportProgram, FollowsTheUnits) {
    qdt::TempDir dir;
    dir.file("f", 1500);
    Outcome binary = run({"--html", "-", dir.path()});
    Outcome si = run({"--si", "--html", "-", dir.path()});
    ASSERT_EQ(binary.status, 0) << binary.err;
    ASSERT_EQ(si.status, 0) << si.err;
    EXPECT_EQ(member(data_of(binary.out), "si"), "false");
    EXPECT_EQ(member(data_of(si.out), "si"), "true");
    // No ready-made "KiB" label may appear anywhere in the output, even in binary units.
    EXPECT_EQ(binary.out.find("KiB"), std::string::npos);
}

TEST(HtmlReportProgram, AFileThatCannotBeWrittenIsReported) {
    qdt::TempDir dir;
    dir.file("f", 10);
    struct Case {
        std::vector<std::string> args;
        // 2 when the run stops before scanning, 1 when writing fails later: /dev/full opens
        // normally and refuses only the write.
        int status;
        std::string err;  // the start of standard error
    };
    const Case cases[] = {
        // Opened before the scan: nothing is scanned for a name that cannot be created.
        {{"--html", dir / "missing/report.html", dir.path()},
         2,
         "quindaro-disk: " + dir / "missing/report.html" + ": No such file or directory\n"},
        {{"--html", "/dev/full", dir.path()}, 1, "quindaro-disk: /dev/full: No space left on device\n"},
        {{"--html"}, 2, "quindaro-disk: option '--html' needs a file name\n"},
        {{"--html=", dir.path()}, 2, "quindaro-disk: option '--html' needs a file name\n"},
    };
    for (const Case& c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        // Compares only the start, so more text may follow the message; a shorter output still
        // fails.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    }
}

TEST(HtmlReportProgram, AnExportReadBackGivesTheSamePage) {
    qdt::TempDir dir;
    dir.file("src/main.c", 12000);
    dir.file("src/lib/util.c", 7000);
    dir.file("docs/a.pdf", 300000);
    dir.file("sparse.img", 8u << 20, true);
    dir.mkdir("empty");
    // One inode named in two directories, so the import must treat shared blocks as the scan does.
    ASSERT_EQ(link((dir / "docs/a.pdf").c_str(), (dir / "src/a-again.pdf").c_str()), 0);
    // Kept apart from the scanned tree: an export inside it would appear in the later scans but
    // not in the import.
    qdt::TempDir out;
    std::string exported = out / "scan.json";
    Outcome exp = run({"--export-ncdu", exported, dir.path()});
    ASSERT_EQ(exp.status, 0) << exp.err;
    // The export is made once, without a measure option, so the same file has to serve both
    // measures.
    for (const std::vector<std::string>& measure : {std::vector<std::string>{}, {"--apparent-size"}}) {
        std::vector<std::string> scan_args = measure, import_args = measure;
        scan_args.insert(scan_args.end(), {"--html", "-", dir.path()});
        import_args.insert(import_args.end(), {"-f", exported, "--html", "-"});
        Outcome scan = run(scan_args), imported = run(import_args);
        ASSERT_EQ(scan.status, 0) << scan.err;
        ASSERT_EQ(imported.status, 0) << imported.err;
        // Two pages without data would both give "" and compare equal below.
        EXPECT_FALSE(data_of(scan.out).empty());
        EXPECT_EQ(data_of(imported.out), data_of(scan.out)) << (measure.empty() ? "disk usage" : "apparent size");
    }
}
