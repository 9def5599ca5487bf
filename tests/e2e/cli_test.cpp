// The quindaro-disk program run for real: its reports against the library's
// own documents for the same directory, its errors and exit codes, signals
// during a scan, and the browser in a real terminal (tmux).
//
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3, and std::regex internals as uninitialised under the
// sanitizers (both false positives).
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "quindaro_disk.h"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

using Outcome = qdt::ProgramRun;

using qdt::read_file;
using qdt::wait_status;

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(PROGRAM.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(PROGRAM.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

// Runs the program with standard input from /dev/null and both outputs captured.
Outcome run(const std::vector<std::string>& args) { return qdt::run_program(PROGRAM, args); }

// The scan time differs from one scan to the next; everything else must not.
std::string without_time(const std::string& doc) {
    static const std::regex time("\"scan_time_ms\":[0-9]+\\.[0-9]");
    static const std::regex usage("\"disk_usage\":[0-9]+");
    return std::regex_replace(std::regex_replace(doc, time, "\"scan_time_ms\":T"), usage, "\"disk_usage\":D");
}

// The program's reports are the second family's documents for the same
// scan: the tree, the largest files and the extensions. Apparent sizes, all
// distinct in the fixtures, so every order is fully defined.
struct LibraryDocs {
    std::string tree, top3, top0, extensions;
};

std::string taken(char* text) {
    std::string s = text ? text : "(null)";
    qdisk_text_free(text);
    return s;
}

LibraryDocs library_docs(const std::string& path, int depth, int follow) {
    int id = disk_scan(path.c_str(), depth, follow);
    EXPECT_GE(id, 0);
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    LibraryDocs d;
    d.tree = taken(qdisk_report_tree(id, QDISK_MEASURE_APPARENT, 0));
    d.top3 = taken(qdisk_report_top(id, QDISK_MEASURE_APPARENT, 3));
    d.top0 = taken(qdisk_report_top(id, QDISK_MEASURE_APPARENT, 0));
    d.extensions = taken(qdisk_report_extensions(id, QDISK_MEASURE_APPARENT, 0));
    disk_free(id);
    return d;
}

// Distinct sizes everywhere, so every order is fully defined.
void make_fixture(const qdt::TempDir& dir) {
    dir.file("big.bin", 3000);
    dir.file("sub/inner.dat", 2000);
    dir.file("sub/deeper/x.txt", 500);
    dir.file("small.txt", 100);
    dir.file("quote\"back\\slash\nnl.txt", 7);
    dir.mkdir("empty");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

TEST(Cli, ReportsEqualTheLibrarysDocuments) {
    qdt::TempDir dir;
    make_fixture(dir);
    for (int depth : {0, 1}) {
        LibraryDocs lib = library_docs(dir.path(), depth, 0);
        Outcome r = run({"--apparent-size", "--extensions", "--top", "3", "--json", "--summary", "--top=0",
                         "--read-depth", std::to_string(depth), dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 5u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(lines[0], lib.extensions);
        EXPECT_EQ(lines[1], lib.top3);
        EXPECT_EQ(without_time(lines[2]), without_time(lib.tree));
        EXPECT_EQ(lines[4], lib.top0);
        // The summary: the totals, the disk usage and the directories that
        // could not be read, and whether directories were left unread for
        // the depth limit.
        std::string head = "{\"path\":\"" + dir.path() + "\",\"total_size\":" + (depth == 0 ? "5607" : "3107") +
                           ",\"total_files\":" + (depth == 0 ? "5" : "3") +
                           ",\"total_dirs\":" + (depth == 0 ? "3" : "2") + ",\"scan_time_ms\":T";
        ASSERT_EQ(without_time(lines[3]).rfind(head, 0), 0u) << lines[3];
        head = lines[3].substr(0, lines[3].find(",\"disk_usage\":"));
        EXPECT_TRUE(std::regex_match(lines[3].substr(head.size()),
                                     std::regex(depth == 0 ? ",\"disk_usage\":[1-9][0-9]*,\"read_errors\":0\\}"
                                                           : ",\"disk_usage\":[1-9][0-9]*,\"read_errors\":0,"
                                                             "\"partial\":true,\"unread_dirs\":[1-9][0-9]*\\}")))
            << lines[3];
    }
}

TEST(Cli, FollowsSymlinksOnRequest) {
    qdt::TempDir dir, other;
    dir.file("a", 10);
    other.file("target/b", 4000);
    dir.symlink(other / "target", "link");
    for (int follow : {0, 1}) {
        LibraryDocs lib = library_docs(dir.path(), 0, follow);
        std::vector<std::string> args = {"--apparent-size", "--json", dir.path()};
        if (follow) args.insert(args.begin(), "-L");
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(without_time(r.out), without_time(lib.tree) + "\n");
    }
    EXPECT_NE(run({"--follow-symlinks", "--apparent-size", "--top", "1", dir.path()}).out.find("link/b"),
              std::string::npos);
}

TEST(Cli, WithoutATerminalPrintsTheSummary) {
    qdt::TempDir dir;
    make_fixture(dir);
    Outcome plain = run({dir.path()});
    Outcome summary = run({"--summary", dir.path()});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(without_time(plain.out), without_time(summary.out));
    EXPECT_EQ(without_time(plain.out), "{\"path\":\"" + dir.path() +
                                           "\",\"total_size\":5607,\"total_files\":5,\"total_dirs\":3,"
                                           "\"scan_time_ms\":T,\"disk_usage\":D,\"read_errors\":0}\n");
    EXPECT_EQ(plain.err, "");
}

TEST(Cli, HelpAndVersion) {
    Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: quindaro-disk [OPTIONS] [PATH]\n", 0), 0u);
    EXPECT_EQ(run({"-h"}).out, help.out);
    Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(std::regex_match(version.out, std::regex("quindaro-disk [0-9]+\\.[0-9]+\\.[0-9]+\n")));
}

TEST(Cli, UnusablePathsExitTwo) {
    qdt::TempDir dir;
    dir.file("plain", 3);
    struct {
        std::string path, reason;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir / "plain", "Not a directory"},
        {dir / "plain/below", "Not a directory"},
    };
    for (const auto& c : cases) {
        for (const char* flag : {"--json", "--summary"}) {
            Outcome r = run({flag, c.path});
            EXPECT_EQ(r.status, 2) << c.path;
            EXPECT_EQ(r.out, "") << c.path;
            EXPECT_EQ(r.err, "quindaro-disk: " + c.path + ": " + c.reason + "\n");
        }
    }
}

TEST(Cli, UsageErrorsExitTwo) {
    qdt::TempDir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--top", "-1"},
        {"--top", "x"},
        {"--top"},
        {"--top="},
        {"--top", "99999999999"},
        {"-d", "-3"},
        {"--max-depth=abc"},
        {"-d"},
        {"-d1x"},
        {"--bogus"},
        {"-z"},
        {"--json=yes"},
        {"--export-ncdu"},
        {dir.path(), dir.path()},
    };
    for (const auto& args : cases) {
        Outcome r = run(args);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err.rfind("quindaro-disk: ", 0), 0u) << shown << r.err;
    }
    EXPECT_EQ(run({"-d0", "--max-depth", "0", "--top", "0", dir.path()}).status, 0);
}

// Waits until the program catches `sig` (it sets its handlers just before
// the scan starts); false when it is gone first.
bool wait_until_catching(pid_t pid, int sig) {
    std::string status_file = "/proc/" + std::to_string(pid) + "/status";
    for (int i = 0; i < 20000; i++) {
        std::ifstream in(status_file);
        if (!in) return false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("SigCgt:", 0) != 0) continue;
            uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (1ull << (sig - 1))) return true;
        }
        usleep(100);
    }
    return false;
}

// A signal during the scan cancels and frees it and exits (not dies) with
// 128 + signal, nothing printed. A scan that ends before the signal arrives
// is tried again on a larger tree.
TEST(Cli, SignalDuringTheScanExitsPromptly) {
    qdt::TempDir dir;
    int files = 0;
    for (int sig : {SIGINT, SIGTERM}) {
        bool caught = false;
        for (int attempt = 0; attempt < 6 && !caught; attempt++) {
            for (int i = 0; i < 4000 * (attempt + 1); i++, files++)
                dir.file("d" + std::to_string(files % 200) + "/f" + std::to_string(files), 0);
            qdt::TempDir io;
            pid_t pid = spawn({"--json", dir.path()}, io / "out", io / "err");
            if (wait_until_catching(pid, sig)) kill(pid, sig);
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) continue;  // the scan ended first
            EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
            EXPECT_EQ(read_file(io / "out"), "");
            EXPECT_EQ(read_file(io / "err"), "");
            caught = true;
        }
        EXPECT_TRUE(caught) << "every scan ended before signal " << sig;
    }
}

// A reader that goes away (`| head -c 10`) ends the program without a hang,
// whether SIGPIPE kills it or the write fails with EPIPE.
TEST(Cli, ClosedStandardOutput) {
    qdt::TempDir dir;
    for (int i = 0; i < 3000; i++) dir.file("d/f" + std::to_string(i), i);
    for (bool ignore_sigpipe : {false, true}) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            int err = open("/dev/null", O_WRONLY);
            dup2(err, 2);
            execl(PROGRAM.c_str(), PROGRAM.c_str(), "--json", dir.path().c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[10];
        ASSERT_EQ(read(fds[0], buf, sizeof buf), 10);
        close(fds[0]);
        int status = wait_status(pid);
        EXPECT_EQ(status, ignore_sigpipe ? 1 : 128 + SIGPIPE);
    }
}

// --- ncdu's export format -------------------------------------------------

bool have(const char* tool) { return system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0; }

uint64_t count_of(const std::string& hay, const std::string& needle) {
    uint64_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
}

uint64_t sum_asize(const std::string& doc, int* count) {
    static const std::regex asize("\"asize\":([0-9]+)");
    uint64_t sum = 0;
    *count = 0;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), asize); it != std::sregex_iterator(); ++it) {
        sum += std::stoull((*it)[1]);
        (*count)++;
    }
    return sum;
}

TEST(NcduExport, DocumentShape) {
    qdt::TempDir dir, io;
    dir.file("a.txt", 5);
    dir.file("sub/b\"q.bin", 3000);
    dir.mkdir("sub/empty");
    Outcome r = run({"--export-ncdu", io / "x.json", dir.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string doc = read_file(io / "x.json");
    std::regex head("\\[1,2,\\{\"progname\":\"quindaro-disk\",\"progver\":\"[0-9.]+\",\"timestamp\":[0-9]+\\},\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(doc, m, head)) << doc;
    EXPECT_EQ(m.position(0), 0);
    std::string body = m.suffix();
    // Children of one directory come in no defined order; each line is one
    // entry, and every directory opens an array that its last child closes.
    std::vector<std::string> lines = lines_of(body);
    ASSERT_EQ(lines.size(), 5u) << body;
    // Each entry carries its own allocated bytes: a file's, a directory's own.
    auto dsize = [&](const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(lstat((rel.empty() ? dir.path() : dir / rel).c_str(), &st), 0) << rel;
        return ",\"dsize\":" + std::to_string(static_cast<uint64_t>(st.st_blocks) * 512);
    };
    EXPECT_EQ(lines[0], "[{\"name\":\"" + dir.path() + "\"" + dsize("") + "},");
    std::string all = body;
    EXPECT_NE(all.find("{\"name\":\"a.txt\",\"asize\":5" + dsize("a.txt") + "}"), std::string::npos) << all;
    EXPECT_NE(all.find("[{\"name\":\"sub\"" + dsize("sub") + "},"), std::string::npos) << all;
    EXPECT_NE(all.find("{\"name\":\"b\\\"q.bin\",\"asize\":3000" + dsize("sub/b\"q.bin") + "}"), std::string::npos)
        << all;
    EXPECT_NE(all.find("[{\"name\":\"empty\"" + dsize("sub/empty") + "}]"), std::string::npos) << all;
    // Nothing linked, nothing left out.
    EXPECT_EQ(all.find("\"ino\""), std::string::npos);
    EXPECT_EQ(all.find("excluded"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 4), "]]]\n");
    Outcome to_stdout = run({"--export-ncdu=-", dir.path()});
    EXPECT_EQ(to_stdout.out.substr(to_stdout.out.find('\n')), doc.substr(doc.find('\n')));
    Outcome bad = run({"--export-ncdu", dir / "no/such/dir/x.json", dir.path()});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "quindaro-disk: " + (dir / "no/such/dir/x.json") + ": No such file or directory\n");
}

// ncdu and gdu load the export, and the totals they give are ours. gdu counts
// 4096 bytes of its own for every directory it loads (the root included),
// since the export carries no size for directories.
TEST(NcduExport, NcduAndGduReadTheTotals) {
    if (!have("ncdu") || !have("gdu")) GTEST_SKIP() << "ncdu or gdu is not installed";
    qdt::TempDir dir, io;
    make_fixture(dir);
    dir.file("caf\xe9 latin1.bin", 1234);
    dir.file("ctl\x01\x1f\x7f.bin", 77);
    for (int i = 0; i < 50; i++) dir.file("many/d" + std::to_string(i % 7) + "/f" + std::to_string(i), i * 13);
    Outcome summary = run({"--summary", "--export-ncdu", io / "x.json", dir.path()});
    ASSERT_EQ(summary.status, 0) << summary.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(summary.out, m,
                                  std::regex("\"total_size\":([0-9]+),\"total_files\":([0-9]+),"
                                             "\"total_dirs\":([0-9]+)")));
    uint64_t total = std::stoull(m[1]), files = std::stoull(m[2]), dirs = std::stoull(m[3]);

    std::string cmd =
        "ncdu -f '" + (io / "x.json") + "' -0 -o '" + (io / "ncdu.json") + "' 2>'" + (io / "ncdu.err") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(io / "ncdu.err");
    // ncdu leaves out an asize of 0, so entries are counted by their names.
    int counted = 0;
    std::string again = read_file(io / "ncdu.json");
    EXPECT_EQ(sum_asize(again, &counted), total);
    EXPECT_EQ(count_of(again, "{\"name\":"), files + dirs + 1);
    EXPECT_EQ(count_of(again, "[{\"name\":"), dirs + 1);

    cmd = "gdu -f '" + (io / "x.json") + "' -n -p -c -a --no-prefix -s >'" + (io / "gdu.out") + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << read_file(io / "gdu.out");
    std::string gdu = read_file(io / "gdu.out");
    ASSERT_TRUE(std::regex_search(gdu, m, std::regex("^\\s*([0-9]+) "))) << gdu;
    EXPECT_EQ(std::stoull(m[1]), total + 4096 * (dirs + 1)) << gdu;
}

// --- the browser in a real terminal ----------------------------------------

using qdt::Tmux;

std::vector<std::string> screen_lines(const std::string& s) {
    std::vector<std::string> lines = lines_of(s);
    lines.resize(30);
    return lines;
}

// The row of the pane that shows `name` highlighted (reverse video among the
// attributes the line starts with), or -1.
int highlighted_row(const std::string& escaped_screen, const std::string& name) {
    static const std::regex leading("^(\x1b\\[[0-9;]*m)+");
    static const std::regex reverse("[\\[;]7[;m]");
    std::vector<std::string> lines = lines_of(escaped_screen);
    for (size_t i = 0; i < lines.size(); i++) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, leading)) continue;
        if (std::regex_search(m.str(), reverse) && lines[i].find(name) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

// Waits until `name` is the highlighted row; that row, or -1.
int wait_highlight(Tmux& t, const std::string& name) {
    int row = -1;
    for (int i = 0; i < 400 && row < 0; i++) {
        row = highlighted_row(t.screen(true), name);
        if (row < 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return row;
}

TEST(Browser, KeysInARealTerminal) {
    if (!have("tmux")) GTEST_SKIP() << "tmux is not installed";
    qdt::TempDir dir, io;
    dir.file("big.bin", 3000);
    dir.file("sub/inner.dat", 2000);
    dir.file("sub/deeper/x.txt", 500);
    dir.file("small.txt", 100);
    dir.file("\033[2Jevil", 10);
    Tmux t(100, 30);
    ASSERT_TRUE(t.ok());
    t.type("stty -g > " + Tmux::quote(io / "before") + "; " + Tmux::quote(PROGRAM) + " --apparent-size " +
           Tmux::quote(dir.path()) + "; echo \"rc=$?\"; stty -g > " + Tmux::quote(io / "after"));
    t.keys("Enter");
    std::vector<std::string> s = screen_lines(t.wait_for("q:quit"));
    // Header, rows largest first with bars and percentages, footer on line 29.
    EXPECT_EQ(s[0].rfind(" QUINDARO-DISK  " + dir.path() + "  5.5 KB  5 files  apparent size  ", 0), 0u) << s[0];
    const char* order[] = {"big.bin", "sub", "small.txt", "?[2Jevil"};
    const char* pct[] = {" 53.5%", " 44.6%", "  1.8%", "  0.2%"};
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(s[1 + i].find(order[i]), std::string::npos) << i << ": " << s[1 + i];
        EXPECT_EQ(s[1 + i].substr(s[1 + i].size() - 6), pct[i]) << s[1 + i];
    }
    EXPECT_NE(s[1].find("   2.9 KB      big.bin"), std::string::npos) << s[1];
    EXPECT_NE(s[2].find("\xF0\x9F\x93\x81 sub"), std::string::npos) << s[2];
    EXPECT_NE(s[1].find(std::string("\xE2\x96\x88") + "\xE2\x96\x88"), std::string::npos);
    EXPECT_NE(s[4].find("\xE2\x96\x91\xE2\x96\x91"), std::string::npos);
    EXPECT_EQ(s[28].rfind(" j/k:move  enter:open  h:back  t:top  e:types  d:delete  ?:help  q:quit", 0), 0u);
    EXPECT_EQ(s[29], "");

    EXPECT_EQ(wait_highlight(t, "big.bin"), 1);
    t.keys("j");
    EXPECT_EQ(wait_highlight(t, "sub"), 2);
    t.keys("G");
    EXPECT_EQ(wait_highlight(t, "evil"), 4);
    t.keys("k");
    EXPECT_EQ(wait_highlight(t, "small.txt"), 3);
    t.keys("g");
    EXPECT_EQ(wait_highlight(t, "big.bin"), 1);
    t.keys("j Enter");
    s = screen_lines(t.wait_for("QUINDARO-DISK  " + dir.path() + "/sub  2.4 KB  2 files"));
    EXPECT_NE(s[1].find("inner.dat"), std::string::npos) << s[1];
    EXPECT_NE(s[2].find("deeper"), std::string::npos) << s[2];
    EXPECT_EQ(s[3], "");
    t.keys("h");
    t.wait_for("QUINDARO-DISK  " + dir.path() + "  ");
    t.keys("t");
    s = screen_lines(t.wait_for("Top 5 largest files:"));
    EXPECT_EQ(s[1].rfind(" Top 5 largest files:", 0), 0u);
    EXPECT_NE(s[2].find("   2.9 KB   " + dir.path() + "/big.bin"), std::string::npos) << s[2];
    EXPECT_NE(s[3].find(dir.path() + "/sub/inner.dat"), std::string::npos) << s[3];
    EXPECT_NE(s[6].find(dir.path() + "/?[2Jevil"), std::string::npos) << s[6];
    t.keys("e");
    s = screen_lines(t.wait_for("Extension breakdown (3 types):"));
    EXPECT_NE(s[2].find("   2.9 KB  .bin        1 files"), std::string::npos) << s[2];
    EXPECT_NE(s[3].find("   2.0 KB  .dat        1 files"), std::string::npos) << s[3];
    EXPECT_NE(s[4].find("    600 B  .txt        2 files"), std::string::npos) << s[4];
    t.keys("r");
    s = screen_lines(t.wait_for("   2.9 KB      big.bin"));
    EXPECT_EQ(s[0].rfind(" QUINDARO-DISK  " + dir.path(), 0), 0u);
    t.keys("q");
    s = screen_lines(t.wait_for("rc=0\n$"));
    // The alternate screen gave the shell's lines back.
    // The typed line may come before or after the shell's prompt.
    EXPECT_NE(s[0].find("stty -g > "), std::string::npos) << s[0];
    EXPECT_NE(std::find(s.begin(), s.end(), "rc=0"), s.end());
    for (int i = 0; i < 100 && read_file(io / "after").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(io / "after"), read_file(io / "before"));
    EXPECT_FALSE(read_file(io / "before").empty());
}

// Ctrl-C in the terminal while the scan runs: exit 130, the progress line
// gone, the terminal settings as they were. The scan must outlast a keypress
// from tmux, so the tree holds many directories (each costs more to read
// than a file); a scan that wins is tried again on a bigger one.
TEST(Browser, CtrlCDuringTheScan) {
    if (!have("tmux")) GTEST_SKIP() << "tmux is not installed";
    qdt::TempDir dir, io;
    int dirs = 0;
    bool caught = false;
    for (int attempt = 0; attempt < 4 && !caught; attempt++) {
        for (int i = 0; i < 10000 * (attempt + 1); i++, dirs++)
            dir.mkdir("p" + std::to_string(dirs % 50) + "/q" + std::to_string(dirs % 500) + "/r" +
                      std::to_string(dirs));
        unlink((io / "before").c_str());
        unlink((io / "after").c_str());
        Tmux t(100, 30);
        ASSERT_TRUE(t.ok());
        t.type("stty -g > " + Tmux::quote(io / "before") + "; " + Tmux::quote(PROGRAM) + " " + Tmux::quote(dir.path()) +
               "; echo \"rc=$?\"; stty -g > " + Tmux::quote(io / "after"));
        t.keys("Enter");
        std::string s = t.wait_for_any({"quindaro-disk: scanning", "QUINDARO-DISK"}, false, 2);
        if (s.find("QUINDARO-DISK") != std::string::npos) continue;  // the scan ended first
        t.keys("C-c");
        s = t.wait_for_any({"rc=0", "rc=1", "QUINDARO-DISK"});
        if (s.find("rc=0") != std::string::npos || s.find("QUINDARO-DISK") != std::string::npos) continue;
        caught = true;
        EXPECT_NE(s.find("rc=130"), std::string::npos) << s;
        EXPECT_EQ(s.find("scanning"), std::string::npos) << s;
        for (int i = 0; i < 100 && read_file(io / "after").empty(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(read_file(io / "after"), read_file(io / "before"));
    }
    if (!caught) GTEST_SKIP() << "every scan ended before the key arrived";
}

}  // namespace

namespace {

// SIGTERM while the browser holds the terminal in raw mode: the terminal is
// put back as it was and the program ends by the signal. A wrapper reports
// how it ended; the shell above it sees only the wrapper's normal exit, so it
// leaves the terminal as the program left it.
TEST(Browser, TerminationSignalRestoresTheTerminal) {
    if (!have("tmux") || !have("python3")) GTEST_SKIP() << "tmux or python3 is not installed";
    qdt::TempDir dir, io;
    dir.file("a.bin", 10);
    Tmux t(80, 24);
    ASSERT_TRUE(t.ok());
    t.type("stty -g > " + Tmux::quote(io / "before") +
           "; python3 -c 'import subprocess, sys; print(\"rc=%d\" % subprocess.call(sys.argv[1:]))' " +
           Tmux::quote(PROGRAM) + " " + Tmux::quote(dir.path()) + "; stty -g > " + Tmux::quote(io / "after"));
    t.keys("Enter");
    t.wait_for("q:quit");
    pid_t pid = t.shell_descendant(2);
    ASSERT_GT(pid, 0);
    kill(pid, SIGTERM);
    std::vector<std::string> s = screen_lines(t.wait_for_any({"rc=-", "rc=0", "rc=1"}));
    // The alternate screen gave the shell's lines back; the status follows them.
    EXPECT_NE(std::find(s.begin(), s.end(), "rc=-15"), s.end());
    // The typed line may come before or after the shell's prompt.
    EXPECT_NE(s[0].find("stty -g > "), std::string::npos) << s[0];
    for (int i = 0; i < 100 && read_file(io / "after").empty(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(io / "after"), read_file(io / "before"));
}

}  // namespace

// -d limits the levels of the printed tree, as du -d does; every size stays
// whole and the totals are not partial. --read-depth limits the reading, and
// the summary says that the totals are partial.
TEST(Cli, DepthLimitsThePrintedTreeNotTheSizes) {
    qdt::TempDir dir;
    make_fixture(dir);
    Outcome whole = run({"--json", "--summary", dir.path()});
    ASSERT_EQ(whole.status, 0) << whole.err;
    std::vector<std::string> full = lines_of(whole.out);
    ASSERT_EQ(full.size(), 2u);
    const struct {
        int depth;
        std::vector<std::string> present, absent;
    } cases[] = {
        {0, {}, {"children"}},
        {1,
         {"{\"name\":\"sub\",\"size\":2500,\"disk_usage\":D,\"files\":2,\"dirs\":1,\"is_dir\":true,\"marks\":[]}",
          "{\"name\":\"big.bin\""},
         {"deeper", "inner.dat"}},
        {2,
         {"{\"name\":\"deeper\",\"size\":500,\"disk_usage\":D,\"files\":1,\"dirs\":0,\"is_dir\":true,\"marks\":[]}",
          "inner.dat"},
         {"x.txt"}},
        {3, {"x.txt"}, {}},
    };
    for (const auto& c : cases) {
        Outcome r = run({"-d", std::to_string(c.depth), "--json", "--summary", dir.path()});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        std::string head = full[0].substr(0, full[0].find(",\"children\":"));
        EXPECT_EQ(without_time(lines[0]).rfind(without_time(head), 0), 0u) << lines[0];
        EXPECT_EQ(without_time(lines[1]), without_time(full[1])) << "the totals stay whole";
        for (const std::string& text : c.present)
            EXPECT_NE(without_time(lines[0]).find(text), std::string::npos) << c.depth << text;
        for (const std::string& text : c.absent) EXPECT_EQ(lines[0].find(text), std::string::npos) << c.depth << text;
        if (c.depth == 3) {
            EXPECT_EQ(without_time(lines[0]), without_time(full[0]));
        }
    }
    // Reading one level: sub and empty are listed unread, and the summary says so.
    Outcome partial = run({"--read-depth", "1", "--summary", dir.path()});
    ASSERT_EQ(partial.status, 0) << partial.err;
    EXPECT_NE(partial.out.find(",\"read_errors\":0,\"partial\":true,\"unread_dirs\":2}"), std::string::npos)
        << partial.out;
}

// The README's sample of the program's documents is what the program prints
// on the folder it describes (on a file system of 4 KiB blocks).
TEST(Cli, TheReadmesSampleOfTheDocumentsIsTrue) {
    std::string readme = qdt::read_file(std::string(QD_SOURCE_DIR) + "/README.md");
    size_t at = readme.find("`quindaro-disk -d 1 --json --top 2 --extensions srv`");
    ASSERT_NE(at, std::string::npos);
    size_t start = readme.find("```json\n", at);
    ASSERT_NE(start, std::string::npos);
    start += 8;
    std::string sample = readme.substr(start, readme.find("  ```", start) - start);
    std::string expected;
    for (const std::string& line : lines_of(sample)) expected += line.substr(line.find_first_not_of(' ')) + "\n";
    qdt::TempDir dir;
    dir.file("srv/logs/app.log", 5000);
    ASSERT_EQ(link((dir / "srv/logs/app.log").c_str(), (dir / "srv/app.log").c_str()), 0);
    dir.file("srv/disk.img", 1000000, true);  // sparse: no block written
    struct statfs fs {};
    ASSERT_EQ(statfs(dir.path().c_str(), &fs), 0);
    if (fs.f_bsize != 4096) GTEST_SKIP() << "blocks of " << fs.f_bsize << " bytes";
    std::string command = "cd '" + dir.path() + "' && '" + std::string(QD_BUILD_DIR) +
                          "/quindaro-disk' -d 1 --json --top 2 --extensions srv";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    std::regex time("\"scan_time_ms\":[0-9]+\\.[0-9]");
    EXPECT_EQ(std::regex_replace(out, time, "\"scan_time_ms\":0.4"), expected);
}
