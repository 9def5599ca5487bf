// The walk as a whole, on real trees: the same documents and browser frames
// whatever the number of walking threads; never led out of the tree by a
// directory swapped for a link while it runs; every directory read when
// descriptors are scarce, and a failed scan when there are none; a tree deeper
// than PATH_MAX read by the program on 256 KiB stacks.

#include "engine/walk.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "browser/tui.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "fixture.hpp"
#include "quindaro_disk.h"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

// A document without its one field that differs from run to run: the
// number after "scan_time_ms":.
std::string without_time(const std::string& doc) {
    const std::string key = "\"scan_time_ms\":";
    size_t at = doc.find(key);
    if (at == std::string::npos) return doc;
    size_t end = at + key.size();
    while (end < doc.size() && (isdigit(static_cast<unsigned char>(doc[end])) || doc[end] == '.')) end++;
    return doc.substr(0, at + key.size()) + doc.substr(end);
}

// Everything a host or the browser can be shown of one scan.
struct Shown {
    int state = 0;
    std::string tree, top, extensions;
    std::vector<std::string> frames;
    uint64_t disk_usage = 0;
};

// Scans `path` on `workers` walking threads and takes every document and one
// frame of each browser view (after the tree report has ordered the tree).
Shown scan_on(const std::string& path, int32_t workers, bool follow = false) {
    (void)disk_scan_status(-1);  // the library's once-only set-up, before the internal call
    qd_scan_options options{path.c_str(), 0, follow, true};
    options.workers = workers;
    Shown s;
    int id = qd_scanner_scan_async(&options);
    EXPECT_GE(id, 0);
    if (id < 0) return s;
    s.state = qdt::wait_for_scan(id);
    if (s.state == QD_SCAN_DONE) {
        // The one field that differs from run to run goes.
        s.tree = without_time(disk_scan_result(id));
        s.top = disk_get_top(id, 1000000);
        s.extensions = disk_get_extensions(id);
        qd_scan_result* result = qd_scanner_get_result(id);
        s.disk_usage = result->total_disk_usage;
        result->scan_time_ms = 0;  // the header shows it; it differs from run to run
        for (int32_t view : {VIEW_BROWSE, VIEW_TOP_FILES, VIEW_EXTENSIONS}) {
            char* text = nullptr;
            size_t len = 0;
            FILE* f = open_memstream(&text, &len);
            if (!f) continue;
            tui_state state = {result, result->root, 0, 0, 100, 40, view, 1};
            qd_tui_set_output(f);
            draw(&state);
            qd_tui_set_output(nullptr);
            fclose(f);
            s.frames.emplace_back(text, len);
            free(text);
        }
    }
    disk_free(id);
    return s;
}

void write_file(const std::string& path, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    std::string bytes(size, 'x');
    ASSERT_EQ(write(fd, bytes.data(), size), static_cast<ssize_t>(size));
    close(fd);
}

// Wide: one directory of 3000 files and 200 subdirectories of a few files,
// many of equal size, so the order of ties shows in every document.
void make_wide(const qdt::TempDir& dir) {
    dir.mkdir("wide");
    for (int i = 0; i < 3000; i++) write_file(dir / ("wide/f" + std::to_string(i) + (i % 3 ? ".a" : ".b")), i % 7);
    for (int d = 0; d < 200; d++)
        for (int i = 0; i < 4; i++) dir.file("sub" + std::to_string(d) + "/g" + std::to_string(i) + ".c", 100);
}

// Deep: three chains of 300 levels with 20 files of one size at every level.
void make_deep(const qdt::TempDir& dir) {
    for (int c = 0; c < 3; c++) {
        std::string rel = "chain" + std::to_string(c);
        for (int level = 0; level < 300; level++) {
            rel += "/l";
            dir.mkdir(rel);
            for (int i = 0; i < 20; i++) write_file(dir / (rel + "/x" + std::to_string(i)), 10);
        }
    }
}

// Mixed: hard links within and across directories, links that stay out of
// the tree, empty directories.
void make_mixed(const qdt::TempDir& dir) {
    dir.file("a/one", 5000);
    dir.file("b/two", 5000);
    dir.mkdir("c/empty");
    ASSERT_EQ(link((dir / "a/one").c_str(), (dir / "a/one-again").c_str()), 0);
    ASSERT_EQ(link((dir / "a/one").c_str(), (dir / "b/one-elsewhere").c_str()), 0);
    dir.symlink("../a", "c/to-a");
    dir.symlink("nowhere", "c/dangling");
    for (int i = 0; i < 50; i++) dir.file("c/d" + std::to_string(i % 5) + "/e" + std::to_string(i), 4096);
}

}  // namespace

// The tree, the largest files, the extensions, the disk usage and every
// browser view are byte for byte the same on one thread, on the smallest
// pool and on 16 threads, round after round.
TEST(Walk, SameDocumentsAndFramesOnAnyNumberOfThreads) {
    struct Shape {
        const char* name;
        void (*make)(const qdt::TempDir&);
    };
    int round = 0;
    for (const Shape& shape : {Shape{"wide", make_wide}, Shape{"deep", make_deep}, Shape{"mixed", make_mixed}}) {
        qdt::TempDir dir;
        shape.make(dir);
        Shown one = scan_on(dir.path(), 1);
        ASSERT_EQ(one.state, QD_SCAN_DONE) << shape.name;
        ASSERT_EQ(one.frames.size(), 3u);
        for (int32_t workers : {2, 16, 16, 16}) {
            // The last round opens every level on its own, as where openat2 is missing.
            qd_walk_allow_openat2(++round % 4 != 0);
            Shown many = scan_on(dir.path(), workers);
            qd_walk_allow_openat2(true);
            ASSERT_EQ(many.state, QD_SCAN_DONE) << shape.name;
            // Whole documents are compared as booleans: a difference would
            // print megabytes.
            EXPECT_TRUE(many.tree == one.tree) << shape.name << " tree, " << workers << " threads";
            EXPECT_TRUE(many.top == one.top) << shape.name << " top, " << workers << " threads";
            EXPECT_TRUE(many.extensions == one.extensions) << shape.name << " extensions, " << workers;
            EXPECT_EQ(many.disk_usage, one.disk_usage) << shape.name << ", " << workers << " threads";
            EXPECT_TRUE(many.frames == one.frames) << shape.name << " frames, " << workers << " threads";
        }
    }
}

// Following links, a directory reached by several links (and by its own
// name) gets its children in one place only; which place must not change
// from one scan of the same tree to the next.
TEST(Walk, FollowingLinksGivesTheSameDocumentsEveryScan) {
    qdt::TempDir dir;
    for (int d = 0; d < 6; d++)
        for (int f = 0; f < 30; f++) dir.file("real" + std::to_string(d) + "/f" + std::to_string(f), 100 + d);
    for (int l = 0; l < 12; l++)
        for (int d = 0; d < 6; d++)
            dir.symlink("../real" + std::to_string(d), "links" + std::to_string(l) + "/to" + std::to_string(d));
    Shown first = scan_on(dir.path(), 0, true);
    ASSERT_EQ(first.state, QD_SCAN_DONE);
    for (int round = 0; round < 20; round++) {
        Shown again = scan_on(dir.path(), 0, true);
        ASSERT_EQ(again.state, QD_SCAN_DONE);
        EXPECT_TRUE(again.tree == first.tree) << "round " << round;
        EXPECT_TRUE(again.top == first.top) << "round " << round;
        EXPECT_TRUE(again.frames == first.frames) << "round " << round;
    }
}

// While the walk runs, a directory in the middle of the tree is swapped for a
// symbolic link to a directory outside it, with the same names below, and
// back, over and over. No scan ever holds an entry from outside.
TEST(Walk, NeverLedOutOfTheTreeByASwappedDirectory) {
    qdt::TempDir dir;
    const std::string tree = dir / "tree", outside = dir / "outside";
    // tree/top/mid/{a,b,c}/{deeper/...}, every level with siblings so that
    // threads take them apart and open deep paths from far above.
    auto build = [&](const std::string& base, const std::string& file) {
        for (const char* a : {"a", "b", "c", "d"})
            for (const char* b : {"x", "y", "z"})
                for (const char* c : {"p", "q"}) dir.file(base + "/mid/" + a + "/" + b + "/" + c + "/" + file, 1);
    };
    build("tree/top", "inside");
    build("outside", "OUTSIDE");
    for (int i = 0; i < 8; i++) dir.file("tree/s" + std::to_string(i) + "/f", 1);
    const std::string mid = tree + "/top/mid", parked = tree + "/top/parked";

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load()) {
            // mid -> parked, link in its place, then back.
            if (rename(mid.c_str(), parked.c_str()) != 0) continue;
            if (symlink((outside + "/mid").c_str(), mid.c_str()) == 0) {
                std::this_thread::yield();
                unlink(mid.c_str());
            }
            rename(parked.c_str(), mid.c_str());
        }
    });
    // With openat2, and level by level as where the kernel has none.
    int rounds = 0, escaped[2] = {0, 0};
    for (; rounds < 300; rounds++) {
        for (int32_t workers : {2, 16}) {
            qd_walk_allow_openat2(rounds % 2 == 0);
            Shown s = scan_on(tree, workers);
            if (s.state != QD_SCAN_DONE) continue;
            if (s.tree.find("OUTSIDE") != std::string::npos || s.top.find("OUTSIDE") != std::string::npos)
                escaped[rounds % 2]++;
        }
    }
    qd_walk_allow_openat2(true);
    stop.store(true);
    swapper.join();
    EXPECT_EQ(escaped[0], 0) << "scans with openat2 that held entries from outside the tree, of " << rounds;
    EXPECT_EQ(escaped[1], 0) << "scans level by level that held entries from outside the tree, of " << rounds;
    // The same tree, still: the fixture's removal needs it whole.
    struct stat st {};
    if (lstat(mid.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(mid.c_str());
    if (access(parked.c_str(), F_OK) == 0) rename(parked.c_str(), mid.c_str());
}

namespace {

using qdt::ProgramRun;

struct limits {
    rlim_t open_files;
    rlim_t stack_bytes;
};

// In the child: only the standard descriptors stay open, then the limits.
void apply_limits(void* arg) {
    const auto* l = static_cast<const limits*>(arg);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    if (l->stack_bytes) {
        rlimit lim{l->stack_bytes, l->stack_bytes};
        if (setrlimit(RLIMIT_STACK, &lim) != 0) _exit(120);
    }
    if (l->open_files) {
        rlimit lim{l->open_files, l->open_files};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(121);
    }
}

// Runs the program with `args` under the given limits in a child process.
ProgramRun run_limited(const std::vector<std::string>& args, rlim_t open_files, rlim_t stack_bytes) {
    limits l{open_files, stack_bytes};
    return qdt::run_program(PROGRAM, args, "/dev/null", apply_limits, &l);
}

}  // namespace

// With a handful of descriptors, the threads take turns with them and every
// directory is still read; with none to spare beyond the root's, the scan
// fails instead of passing for complete.
TEST(Walk, ScarceDescriptorsAreWaitedForAndNoneFailsTheScan) {
    qdt::TempDir dir;
    for (int a = 0; a < 12; a++)
        for (int b = 0; b < 12; b++) {
            char rel[32];
            snprintf(rel, sizeof rel, "d%d/e%d/f", a, b);
            dir.file(rel, 3);
        }
    ProgramRun full = run_limited({"--summary", dir.path()}, 0, 0);
    ASSERT_EQ(full.status, 0) << full.err;
    // The program holds the three standard descriptors and the root's: at 5
    // the walk has one descriptor for all its threads.
    for (rlim_t limit : {64, 12, 8, 6, 5}) {
        ProgramRun r = run_limited({"--summary", dir.path()}, limit, 0);
        EXPECT_EQ(r.status, 0) << limit << " descriptors: " << r.err;
        EXPECT_EQ(without_time(r.out), without_time(full.out)) << limit << " descriptors";
    }
    ProgramRun none = run_limited({"--summary", dir.path()}, 4, 0);
    EXPECT_EQ(none.status, 1) << none.out << none.err;
    EXPECT_EQ(none.out, "");
}

// A cache directory is left out however scarce descriptors are: its tag's
// file needs one more, and a tag that cannot be opened must never let the
// directory be read as if it held none. With a single descriptor for the
// whole walk the scan may fail instead, but never reports a wrong tree.
TEST(Walk, CacheDirectoriesLeftOutWhenDescriptorsAreScarce) {
    qdt::TempDir dir;
    for (int a = 0; a < 8; a++)
        for (int b = 0; b < 8; b++) {
            char rel[32];
            snprintf(rel, sizeof rel, "d%d/e%d/f", a, b);
            dir.file(rel, 3);
            if (b % 3 == 0) {
                snprintf(rel, sizeof rel, "d%d/e%d/CACHEDIR.TAG", a, b);
                FILE* tag = fopen((dir / rel).c_str(), "w");
                ASSERT_NE(tag, nullptr);
                fputs("Signature: 8a477f597d28d172789f06886806bc55\n", tag);
                fclose(tag);
            }
        }
    ProgramRun full = run_limited({"--summary", "--exclude-caches", dir.path()}, 0, 0);
    ASSERT_EQ(full.status, 0) << full.err;
    for (rlim_t limit : {64, 12, 8, 6, 5}) {
        ProgramRun r = run_limited({"--summary", "--exclude-caches", dir.path()}, limit, 0);
        if (limit == 5 && r.status == 1) continue;  // one descriptor: the tag cannot be read
        EXPECT_EQ(r.status, 0) << limit << " descriptors: " << r.err;
        EXPECT_EQ(without_time(r.out), without_time(full.out)) << limit << " descriptors";
    }
}

// Instrumented code takes several times the stack of the plain build for
// the same calls, so the sanitizer builds get 1 MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr rlim_t SMALL_STACK = 1024 * 1024;
#else
constexpr rlim_t SMALL_STACK = 256 * 1024;
#endif

// Over 2000 levels, past PATH_MAX, on 256 KiB stacks for every thread.
TEST(Walk, DeepTreeOnSmallStacks) {
    qdt::TempDir dir;
    constexpr int LEVELS = 2500;
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < LEVELS; i++) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(leaf, 0);
    ASSERT_EQ(write(leaf, "abc", 3), 3);
    close(leaf);
    close(fd);
    ProgramRun r = run_limited({"--summary", "--top", "1", dir.path()}, 0, SMALL_STACK);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"total_files\":1,\"total_dirs\":2500"), std::string::npos) << r.out.substr(0, 300);
    std::string path = dir.path();
    for (int i = 0; i < LEVELS; i++) path += "/d";
    EXPECT_NE(r.out.find("[{\"path\":\"" + path + "/leaf\",\"size\":3,"), std::string::npos) << "the path is not whole";
    // Take the chain down from the bottom: the fixture removes trees below PATH_MAX only.
    std::vector<int> fds{open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)};
    for (int i = 0; i < LEVELS; i++) fds.push_back(openat(fds.back(), "d", O_RDONLY | O_DIRECTORY));
    unlinkat(fds.back(), "leaf", 0);
    for (size_t i = fds.size() - 1; i > 0; i--) {
        close(fds[i]);
        unlinkat(fds[i - 1], "d", AT_REMOVEDIR);
    }
    close(fds[0]);
}
