// Reading scans back with the real program: a scan's export imported gives
// the scan's own documents, exports of ncdu and gdu import with du's disk
// usage, bad files fail with a place and a reason, and a comparison of a
// changed tree names exactly what changed.
//
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3, and std::regex internals as uninitialised under the
// sanitizers (both false positives).
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/tui.hpp"
#include "fixture.hpp"
#include "formats/ncdu_import.hpp"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

using Outcome = qdt::ProgramRun;

// Runs the program with standard input from `in` and both outputs captured.
Outcome run(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    return qdt::run_program(PROGRAM, args, in);
}

// Output of a shell command, or "" when it failed.
std::string shell(const std::string& cmd) {
    std::string text;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    return pclose(p) == 0 ? text : "";
}

std::string without_time(const std::string& doc) {
    static const std::regex time("\"scan_time_ms\":[0-9]+\\.[0-9]");
    return std::regex_replace(doc, time, "\"scan_time_ms\":T");
}

// A tree with distinct and equal sizes, nesting, an empty directory and
// names holding every byte value a name may hold.
void make_fixture(const qdt::TempDir& dir) {
    dir.file("big.bin", 300000);
    dir.file("sub/inner.dat", 20000);
    dir.file("sub/deeper/x.txt", 500);
    dir.file("sub/deeper/y.txt", 501);
    dir.file("small.txt", 100);
    dir.file("quote\"back\\slash\nnl.txt", 7);
    dir.mkdir("empty");
    std::string name;
    int made = 0;
    for (int b = 1; b < 256; b++) {
        if (b == '/') continue;
        name.push_back(static_cast<char>(b));
        if (name.size() == 60 || b == 255) {
            made++;
            dir.file("bytes/" + std::to_string(made) + name, static_cast<uint64_t>(made));
            name.clear();
        }
    }
}

const std::vector<std::string> REPORTS = {"--json", "--top", "50", "--extensions", "--summary"};

TEST(Import, RoundTripGivesTheScansDocuments) {
    qdt::TempDir dir, io;
    make_fixture(dir);
    // Disk usage, hard links within and across directories, a sparse file, an
    // excluded entry: the export carries them and the import gives them back.
    dir.file("sparse.img", 64 << 20, true);
    dir.file("build/x.o", 5000);
    ASSERT_EQ(link((dir / "big.bin").c_str(), (dir / "sub/big-again.bin").c_str()), 0);
    ASSERT_EQ(link((dir / "small.txt").c_str(), (dir / "small-again.txt").c_str()), 0);
    std::string first = io / "first.json", second = io / "second.json";
    for (const char* measure : {"--apparent-size", ""}) {
        std::vector<std::string> scan_args = {"--exclude", "*.o", "--export-ncdu", first};
        scan_args.insert(scan_args.end(), REPORTS.begin(), REPORTS.end());
        if (*measure) scan_args.push_back(measure);
        scan_args.push_back(dir.path());
        Outcome scan = run(scan_args);
        ASSERT_EQ(scan.status, 0) << scan.err;

        // Exported before the reports order the tree, as the scan's was.
        std::vector<std::string> import_args = {"-f", first, "--export-ncdu", second};
        import_args.insert(import_args.end(), REPORTS.begin(), REPORTS.end());
        if (*measure) import_args.push_back(measure);
        Outcome back = run(import_args);
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.err, "");
        EXPECT_EQ(without_time(back.out), without_time(scan.out));
        EXPECT_NE(scan.out.find("\"is_dir\":true"), std::string::npos);
        EXPECT_NE(scan.out.find("\"disk_usage\":"), std::string::npos);
        std::string exported = qdt::read_file(first);
        EXPECT_NE(exported.find("\"nlink\":2"), std::string::npos);
        EXPECT_NE(exported.find("\"excluded\":\"pattern\""), std::string::npos);
        ASSERT_FALSE(exported.empty());
        EXPECT_EQ(qdt::read_file(second), exported);

        // The same through standard input, compressed.
        if (qdt::have_tool("gzip")) {
            ASSERT_EQ(system(("gzip -c " + first + " > " + io / "first.json.gz").c_str()), 0);
            std::vector<std::string> piped = {"-f", "-"};
            piped.insert(piped.end(), REPORTS.begin(), REPORTS.end());
            if (*measure) piped.push_back(measure);
            Outcome gz = run(piped, io / "first.json.gz");
            ASSERT_EQ(gz.status, 0) << gz.err;
            EXPECT_EQ(without_time(gz.out), without_time(scan.out));
        }
    }
}

// The disk usage an import of `file` reports, or -1.
int64_t imported_disk_usage(const std::string& file, std::string* root_name = nullptr) {
    const char* paths[] = {file.c_str()};
    qd_import_info info;
    qd_import_error err;
    int32_t failed = 0;
    qd_scan_result* r = qd_import_files(paths, 1, &info, &failed, &err);
    EXPECT_NE(r, nullptr) << file << ": " << err.line << ":" << err.column << ": " << err.what;
    if (!r) return -1;
    auto usage = static_cast<int64_t>(r->total_disk_usage);
    if (root_name) *root_name = qd_tree_get_name(r->root, r->name_arena);
    qd_scan_result_free(r);
    return usage;
}

TEST(Import, PeersExportsImportWithDusDiskUsage) {
    if (!qdt::have_tool("ncdu")) GTEST_SKIP() << "ncdu is not installed";
    qdt::TempDir dir, io;
    make_fixture(dir);
    dir.symlink("big.bin", "link");
    std::string du = shell("du -s -B1 '" + dir.path() + "' | cut -f1");
    ASSERT_FALSE(du.empty());
    int64_t want = std::stoll(du);

    std::string plain = io / "ncdu.json", gz = io / "ncdu.json.gz";
    ASSERT_EQ(system(("ncdu -q -o " + plain + " '" + dir.path() + "' 2>/dev/null").c_str()), 0);
    ASSERT_EQ(system(("ncdu -q -o - '" + dir.path() + "' 2>/dev/null | gzip > " + gz).c_str()), 0);
    std::string root;
    EXPECT_EQ(imported_disk_usage(plain, &root), want);
    EXPECT_EQ(root, dir.path());
    EXPECT_EQ(imported_disk_usage(gz), want);

    // ncdu's export holds the same names as our own scan sees: compare the
    // largest-files documents, which list every file with its path.
    Outcome ours = run({"--apparent-size", "--top", "1000", dir.path()});
    Outcome theirs = run({"--apparent-size", "--top", "1000", "-f", plain});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    // Both hold the symbolic link as a link, which is no file of the list.
    EXPECT_EQ(theirs.out, ours.out);
    EXPECT_EQ(theirs.out.find("/link\""), std::string::npos) << theirs.out;

    // Hard links within and across directories, a sparse file, an empty
    // directory: ncdu's export carries each inode once, as du counts it.
    qdt::TempDir linked;
    linked.file("a/data.bin", 123456);
    linked.file("a/sparse.img", 50 << 20, true);
    linked.mkdir("b");
    linked.mkdir("empty");
    ASSERT_EQ(link((linked / "a/data.bin").c_str(), (linked / "a/same.bin").c_str()), 0);
    ASSERT_EQ(link((linked / "a/data.bin").c_str(), (linked / "b/other.bin").c_str()), 0);
    std::string linked_du = shell("du -s -B1 '" + linked.path() + "' | cut -f1");
    ASSERT_FALSE(linked_du.empty());
    std::string linked_json = io / "linked.json";
    ASSERT_EQ(system(("ncdu -q -o " + linked_json + " '" + linked.path() + "' 2>/dev/null").c_str()), 0);
    EXPECT_EQ(imported_disk_usage(linked_json), std::stoll(linked_du));

    if (qdt::have_tool("gdu")) {
        std::string g = io / "gdu.json";
        ASSERT_EQ(system(("gdu -n -o " + g + " '" + dir.path() + "' >/dev/null 2>&1").c_str()), 0);
        Outcome r = run({"-f", g, "--summary"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\"path\":"), std::string::npos);
    }
}

TEST(Import, BadFilesFailWithPlaceAndReason) {
    qdt::TempDir io;
    struct Case {
        const char* label;
        std::string text;
        std::string err;  // after "quindaro-disk: FILE: "
    } cases[] = {
        {"truncated", "[1,2,{},\n[{\"name\":\"r\"},\n{\"name\":\"a\"",
         "line 3, column 12: expected ',' or '}' in the info object, but the file ends here"},
        {"wrong version", "[2,0,{},[{\"name\":\"r\"}]]", "line 1, column 2: expected major version 1"},
        {"not a tree", "[1,2,{},{\"name\":\"r\"}]", "line 1, column 9: expected '[' opening the root directory"},
    };
    for (const Case& c : cases) {
        std::string file = io / "bad.json";
        FILE* f = fopen(file.c_str(), "w");
        fputs(c.text.c_str(), f);
        fclose(f);
        Outcome r = run({"-f", file, "--summary"});
        EXPECT_EQ(r.status, 2) << c.label;
        EXPECT_EQ(r.out, "") << c.label;
        EXPECT_EQ(r.err, "quindaro-disk: " + file + ": " + c.err + "\n") << c.label;
        Outcome piped = run({"-f", "-"}, file);
        EXPECT_EQ(piped.status, 2) << c.label;
        EXPECT_EQ(piped.err, "quindaro-disk: standard input: " + c.err + "\n") << c.label;
    }
    Outcome missing = run({"-f", io / "none.json"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "quindaro-disk: " + io / "none.json" + ": No such file or directory\n");
    // A file name that would drive the terminal is shown safely.
    Outcome hostile = run({"-f", io / "x\033]2;T\007.json"});
    EXPECT_EQ(hostile.status, 2);
    EXPECT_EQ(hostile.err.find('\033'), std::string::npos) << hostile.err;
    // Usage errors.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-f", "a.json", io.path()},
                                               {"--changes", "3", io.path()},
                                               {"--compare", "o.json", "-f", "a", "-f", "b"},
                                               // What steers a scan has nothing to steer in an export.
                                               {"-f", "a.json", "-x"},
                                               {"-f", "a.json", "--read-depth", "2"},
                                               {"-L", "-f", "a.json"},
                                               {"-f", "a.json", "--exclude", "*.o"},
                                               {"-f", "a.json", "--exclude-caches"}}) {
        Outcome u = run(args);
        EXPECT_EQ(u.status, 2) << args[0];
        EXPECT_NE(u.err.find("quindaro-disk: "), std::string::npos);
    }
}

TEST(Import, SeveralFilesUnderOneRoot) {
    qdt::TempDir a, b, io;
    a.file("x", 100);
    b.file("y", 200);
    ASSERT_EQ(run({"--export-ncdu", io / "a.json", a.path()}).status, 0);
    ASSERT_EQ(run({"--export-ncdu", io / "b.json", b.path()}).status, 0);
    Outcome r = run({"--apparent-size", "-f", io / "a.json", "-f", io / "b.json", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each file's tree is named by its file; the directories' own blocks are
    // those of the scans (4096 each here).
    auto dir_row = [](const std::string& name, const std::string& file, uint64_t size) {
        return "{\"name\":\"" + name + "\",\"size\":" + std::to_string(size) +
               ",\"disk_usage\":8192,\"files\":1,\"dirs\":0,\"is_dir\":true,\"marks\":[],\"children\":[{\"name\":\"" +
               file + "\",\"size\":" + std::to_string(size) +
               ",\"disk_usage\":4096,\"files\":1,\"dirs\":0,\"is_dir\":false,\"marks\":[]}]}";
    };
    EXPECT_EQ(without_time(r.out),
              "{\"path\":\"(2 files)\",\"measure\":\"apparent size\",\"total_size\":300,\"total_files\":2,"
              "\"total_dirs\":2,\"scan_time_ms\":T,\"disk_usage\":16384,\"read_errors\":0,\"errors\":[],\"tree\":{"
              "\"name\":\"(2 files)\",\"size\":300,\"disk_usage\":16384,\"files\":2,\"dirs\":2,\"is_dir\":true,"
              "\"marks\":[],\"children\":[" +
                  dir_row(io / "b.json: " + b.path(), "y", 200) + "," + dir_row(io / "a.json: " + a.path(), "x", 100) +
                  "]}}\n");
}

// One change of a --changes document.
struct Change {
    std::string path, status;
    int64_t old_size, new_size, delta;
};

std::vector<Change> parse_changes(const std::string& doc) {
    static const std::regex item(
        "\\{\"path\":\"([^\"]*)\",\"old\":([0-9]+),\"new\":([0-9]+),\"delta\":(-?[0-9]+),\"status\":\"([a-z]+)\"\\}");
    std::vector<Change> out;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), item); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        out.push_back({m[1], m[5], std::stoll(m[2]), std::stoll(m[3]), std::stoll(m[4])});
    }
    return out;
}

TEST(Import, CompareNamesExactlyWhatChanged) {
    qdt::TempDir dir, io;
    make_fixture(dir);
    for (int i = 0; i < 5; i++) dir.file("olddir/f" + std::to_string(i), 1000 + i);
    dir.file("grows.log", 4096);
    std::string old_file = io / "old.json";
    ASSERT_EQ(run({"--export-ncdu", old_file, dir.path()}).status, 0);

    ASSERT_EQ(system(("head -c 10485760 /dev/urandom >> '" + dir / "grows.log" + "'").c_str()), 0);
    qdt::remove_tree(dir / "olddir");
    for (int i = 0; i < 3; i++) dir.file("newdir/n" + std::to_string(i), 2000 + i);
    std::string new_file = io / "new.json";
    ASSERT_EQ(run({"--export-ncdu", new_file, dir.path()}).status, 0);

    for (bool from_file : {false, true}) {
        std::vector<std::string> args = {"--compare", old_file, "--changes", "10", "--apparent-size"};
        if (from_file)
            args.insert(args.end(), {"-f", new_file});
        else
            args.push_back(dir.path());
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string head = "{\"old\":\"" + old_file + "\",\"new\":\"" + (from_file ? new_file : dir.path()) +
                           "\",\"total_delta\":" + std::to_string(10485760 - 5010 + 6003) + ",\"changes\":[";
        EXPECT_EQ(r.out.substr(0, head.size()), head) << r.out;
        std::vector<Change> changes = parse_changes(r.out);
        ASSERT_EQ(changes.size(), 3u) << r.out;
        EXPECT_EQ(changes[0].path, dir / "grows.log");
        EXPECT_EQ(changes[0].status, "grown");
        EXPECT_EQ(changes[0].delta, 10485760);
        EXPECT_EQ(changes[0].old_size, 4096);
        EXPECT_EQ(changes[1].path, dir / "newdir");
        EXPECT_EQ(changes[1].status, "new");
        EXPECT_EQ(changes[1].delta, 6003);
        EXPECT_EQ(changes[2].path, dir / "olddir");
        EXPECT_EQ(changes[2].status, "deleted");
        EXPECT_EQ(changes[2].delta, -5010);
        EXPECT_EQ(changes[2].new_size, 0);
    }
    // In disk usage the same three causes, each with its blocks.
    Outcome disk = run({"--compare", old_file, "--changes", "10", "-f", new_file});
    ASSERT_EQ(disk.status, 0) << disk.err;
    std::vector<Change> changes = parse_changes(disk.out);
    ASSERT_EQ(changes.size(), 3u) << disk.out;
    EXPECT_EQ(changes[0].status, "grown");
    EXPECT_GE(changes[0].delta, 10485760);
    EXPECT_EQ(changes[1].status == "new" ? changes[2].status : changes[1].status, "deleted");
    // With --compare the tree's own reports describe the new tree alone.
    Outcome json = run({"--compare", old_file, "--json", "-f", new_file});
    Outcome plain = run({"--json", "-f", new_file});
    EXPECT_EQ(without_time(json.out), without_time(plain.out));
}

// Waits until `pred` holds for the screen; the screen it last saw.
template <typename Pred>
std::string wait_until(qdt::Tmux& t, Pred pred, const char* what) {
    std::string s;
    for (int i = 0; i < 400; i++) {
        s = t.screen();
        if (pred(s)) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "timed out waiting for " << what << " on:\n" << s;
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    return lines;
}

// The screen line naming `name`, or "".
std::string row_of(const std::string& screen, const std::string& name) {
    for (const std::string& line : lines_of(screen))
        if (line.find(" " + name) != std::string::npos) return line;
    return "";
}

std::string size_text(uint64_t bytes) {
    char text[QD_TUI_SIZE_TEXT];
    format_size(bytes, text);
    return text;
}

TEST(Import, BrowserShowsTheComparison) {
    if (!qdt::have_tool("tmux")) GTEST_SKIP() << "tmux is not installed";
    qdt::TempDir dir, io;
    dir.file("keep.txt", 777);
    for (int i = 0; i < 5; i++) dir.file("olddir/f" + std::to_string(i), 1000 + i);
    dir.file("grows.log", 4096);
    std::string old_file = io / "old.json", new_file = io / "new.json";
    ASSERT_EQ(run({"--export-ncdu", old_file, dir.path()}).status, 0);
    ASSERT_EQ(system(("head -c 10485760 /dev/urandom >> '" + dir / "grows.log" + "'").c_str()), 0);
    qdt::remove_tree(dir / "olddir");
    for (int i = 0; i < 3; i++) dir.file("newdir/n" + std::to_string(i), 2000 + i);
    ASSERT_EQ(run({"--export-ncdu", new_file, dir.path()}).status, 0);

    qdt::Tmux t(110, 20);
    ASSERT_TRUE(t.ok());
    t.type(PROGRAM + " --apparent-size --compare " + old_file + " -f " + new_file + "; echo \"exit=$?\"");
    t.keys("Enter");
    std::string screen = t.wait_for("grows.log");
    std::vector<std::string> lines = lines_of(screen);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("change +" + size_text(10485760 - 5010 + 6003)), std::string::npos) << lines[0];
    std::string grown = row_of(screen, "grows.log"), fresh = row_of(screen, "newdir"), gone = row_of(screen, "olddir");
    EXPECT_NE(grown.find("+" + size_text(10485760)), std::string::npos) << grown;
    EXPECT_NE(fresh.find(" + "), std::string::npos) << fresh;
    EXPECT_NE(fresh.find("+" + size_text(6003)), std::string::npos) << fresh;
    EXPECT_NE(gone.find(" - "), std::string::npos) << gone;
    EXPECT_NE(gone.find("-" + size_text(5010)), std::string::npos) << gone;
    EXPECT_EQ(gone.find(size_text(0)) < gone.find("olddir"), true) << gone;
    // An unchanged entry shows no change.
    std::string same = row_of(screen, "keep.txt");
    EXPECT_EQ(same.find('+'), std::string::npos) << same;

    // D orders by change, largest growth first; the deleted entry comes last.
    t.type("D");
    screen = wait_until(
        t,
        [](const std::string& s) {
            std::vector<std::string> l = lines_of(s);
            return l.size() > 1 && l[1].find("grows.log") != std::string::npos && l.size() > 2 &&
                   l[2].find("newdir") != std::string::npos;
        },
        "grows.log then newdir first");
    lines = lines_of(screen);
    size_t gone_row = 0, same_row = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find(" olddir") != std::string::npos) gone_row = i;
        if (lines[i].find(" keep.txt") != std::string::npos) same_row = i;
    }
    EXPECT_GT(gone_row, same_row) << screen;

    // Deleting is off for an import, and says why.
    for (const char* key : {"d", "R"}) {
        t.type(key);
        t.wait_for("Deleting and refreshing are off for an imported scan");
        t.type("j");
        wait_until(
            t, [](const std::string& s) { return s.find("Deleting and refreshing") == std::string::npos; },
            "the message to clear");
    }
    t.type("q");
    t.wait_for("exit=0");
}

}  // namespace

// A hard link's inode and link count come back out as the file gave them:
// not counted from the names, nor read from whatever lies at that path here.
TEST(Import, LinkCountsSurviveReadingAndWritingAgain) {
    qdt::TempDir io;
    const std::string head = "[1,2,{\"progname\":\"quindaro-disk\",\"progver\":\"0.1.0\",\"timestamp\":5},\n";
    const struct {
        const char* what;
        std::string file_line, exported_line;
    } cases[] = {
        {"a count beyond the names in the file",
         "{\"name\":\"x\",\"asize\":5,\"dsize\":4096,\"ino\":77,\"hlnkc\":true,\"nlink\":5}",
         "{\"name\":\"x\",\"asize\":5,\"dsize\":4096,\"ino\":77,\"hlnkc\":true,\"nlink\":5}"},
        {"no count given (as gdu writes)", "{\"name\":\"x\",\"asize\":5,\"dsize\":4096,\"ino\":77,\"hlnkc\":true}",
         "{\"name\":\"x\",\"asize\":5,\"dsize\":4096,\"ino\":77,\"hlnkc\":true}"},
    };
    for (const auto& c : cases) {
        // The root names this test's folder, where "x" exists with one link.
        io.file("x", 5);
        std::string text = head + "[{\"name\":\"" + io.path() + "\",\"dsize\":4096},\n" + c.file_line + "]]\n";
        {
            FILE* f = fopen((io / "in.json").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(text.c_str(), f);
            fclose(f);
        }
        Outcome r = run({"-f", io / "in.json", "--export-ncdu", "-"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.exported_line), std::string::npos) << c.what << ":\n" << r.out;
        EXPECT_EQ(r.out, text) << c.what;
    }
}
