// Scan slots and the lifecycle calls: states, ids, cancellation, freeing,
// options, and the synchronous scan.
//
// To hold a scan at a known point, this program interposes open(), openat()
// and close(): the walker's calls reach the definitions below (the test links
// the library statically), which pass straight through unless a gate is set.
#include "engine/scanner.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "quindaro_disk.h"

namespace {

// Stops the first thread that opens `path` until the gate is released.
struct Gate {
    std::string path;
    std::atomic<bool> fired{false};
    std::latch reached{1};
    std::latch released{1};
    std::atomic<bool> resumed{false};
};
std::atomic<Gate*> s_gate{nullptr};

// Runs `on_close` when the descriptor last opened for `path` is closed.
struct CloseHook {
    std::string path;
    std::atomic<int> fd{-1};
    std::function<void()> on_close;
};
std::atomic<CloseHook*> s_close_hook{nullptr};

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using close_fn = int (*)(int);

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    static auto real_open = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    Gate* gate = s_gate.load();
    if (gate && gate->path == path && !gate->fired.exchange(true)) {
        gate->reached.count_down();
        gate->released.wait();
        gate->resumed.store(true);
    }
    int fd = real_open(path, flags, mode);
    CloseHook* hook = s_close_hook.load();
    if (hook && hook->path == path) hook->fd.store(fd);
    return fd;
}

// Subdirectories are opened relative to a directory already open; the gate
// compares the path the kernel names for that directory joined with the name.
extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    static auto real_openat = reinterpret_cast<openat_fn>(dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    Gate* gate = s_gate.load();
    if (gate && path[0] != '/' && !gate->fired.load()) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, target, sizeof target);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) + "/" + path == gate->path &&
            !gate->fired.exchange(true)) {
            gate->reached.count_down();
            gate->released.wait();
            gate->resumed.store(true);
        }
    }
    return real_openat(dirfd, path, flags, mode);
}

extern "C" int close(int fd) {
    static auto real_close = reinterpret_cast<close_fn>(dlsym(RTLD_NEXT, "close"));
    CloseHook* hook = s_close_hook.load();
    int rc = real_close(fd);
    if (hook && fd >= 0 && hook->fd.load() == fd && hook->fd.exchange(-1) == fd) hook->on_close();
    return rc;
}

namespace {

// Threads of this process. A sanitizer may start a thread of its own with
// the first thread the program makes, so one is made and joined first.
int thread_count() {
    static bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// root/{a.txt 1000, sub/{b.bin 234, deeper/c 5}, empty/}
void small_tree(const qdt::TempDir& dir) {
    dir.file("a.txt", 1000);
    dir.file("sub/b.bin", 234);
    dir.file("sub/deeper/c", 5);
    dir.mkdir("empty");
}

const qd_scan_result* result_of(int id) { return qd_scanner_get_result(id); }

std::string root_name(const qd_scan_result* r) { return qd_tree_get_name(r->root, r->name_arena); }

void free_all() {
    for (int i = 0; i < QD_MAX_SCANS; i++) disk_free(i);
}

}  // namespace

// Two threads whose first calls of the process are both disk_scan get two
// different ids. (Run alone, as CTest does, this is the process's first
// exported call.)
TEST(Scanner, ConcurrentFirstCallsGetDistinctIds) {
    qdt::TempDir dir;
    small_tree(dir);
    std::barrier start(2);
    int ids[2] = {-1, -1};
    std::thread t0([&] {
        start.arrive_and_wait();
        ids[0] = disk_scan(dir.path().c_str(), 0, 0);
    });
    std::thread t1([&] {
        start.arrive_and_wait();
        ids[1] = disk_scan(dir.path().c_str(), 0, 0);
    });
    t0.join();
    t1.join();
    ASSERT_GE(ids[0], 0);
    ASSERT_GE(ids[1], 0);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_LE(std::max(ids[0], ids[1]), 1);
    for (int id : ids) EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    free_all();
}

TEST(Scanner, ScanEndsDoneWithTotals) {
    qdt::TempDir dir;
    small_tree(dir);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    // Whatever is seen, the states only move forward: 0, then 1, then 2.
    std::vector<int> seen;
    for (;;) {
        int state = disk_scan_status(id);
        if (seen.empty() || seen.back() != state) seen.push_back(state);
        if (state != QD_SCAN_PENDING && state != QD_SCAN_RUNNING) break;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), QD_SCAN_DONE);
    for (size_t i = 1; i < seen.size(); i++) EXPECT_LT(seen[i - 1], seen[i]) << "states went back";
    const qd_scan_result* r = result_of(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->total_size, 1239u);
    EXPECT_EQ(r->total_files, 3u);
    EXPECT_EQ(r->total_dirs, 3u);
    EXPECT_EQ(root_name(r), dir.path());
    EXPECT_GE(r->scan_time_ms, 0.0);
    EXPECT_EQ(r->scan_time_ms, std::floor(r->scan_time_ms));  // whole milliseconds
    EXPECT_EQ(r->root->size, r->total_size);
    disk_free(id);
    EXPECT_EQ(disk_scan_status(id), -1);
}

TEST(Scanner, StateReadsRunningWhileTheWalkIsUnderWay) {
    qdt::TempDir dir;
    small_tree(dir);
    Gate gate;
    gate.path = dir / "sub";
    s_gate.store(&gate);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    gate.reached.wait();
    EXPECT_EQ(disk_scan_status(id), QD_SCAN_RUNNING);
    EXPECT_EQ(disk_scan_result(id), nullptr);  // no report before done
    EXPECT_EQ(disk_get_top(id, 5), nullptr);
    EXPECT_EQ(disk_get_extensions(id), nullptr);
    gate.released.count_down();
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    s_gate.store(nullptr);
    EXPECT_EQ(result_of(id)->total_files, 3u);
    disk_free(id);
}

// The progress line names the directory being read: some directory of the
// tree while the walk runs, nothing before or after, nothing for a bad id.
TEST(Scanner, ReadingNamesADirectoryOfTheTreeWhileTheWalkRuns) {
    qdt::TempDir dir;
    small_tree(dir);
    Gate gate;
    gate.path = dir / "sub";
    s_gate.store(&gate);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    gate.reached.wait();
    char path[4096] = "x";
    EXPECT_TRUE(qd_scanner_reading(id, path, sizeof path));
    EXPECT_EQ(std::string(path).rfind(dir.path(), 0), 0u) << path;
    gate.released.count_down();
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    s_gate.store(nullptr);
    EXPECT_FALSE(qd_scanner_reading(id, path, sizeof path));
    EXPECT_STREQ(path, "");
    disk_free(id);
    for (int bad : {-1, 32, id}) {
        strcpy(path, "x");
        EXPECT_FALSE(qd_scanner_reading(bad, path, sizeof path)) << bad;
        EXPECT_STREQ(path, "") << bad;
    }
}

// The exported call gives a host the same path with its length, cut to the
// host's buffer; 0 before and after the walk; errors for bad arguments.
TEST(Scanner, ExportedReadingGivesThePathAndItsLength) {
    qdt::TempDir dir;
    small_tree(dir);
    Gate gate;
    gate.path = dir / "sub";
    s_gate.store(&gate);
    int id = qdisk_scan(dir.path().c_str(), nullptr);
    ASSERT_GE(id, 0) << qdisk_last_error();
    gate.reached.wait();
    char path[4096] = "x";
    int len = qdisk_reading(id, path, sizeof path);
    EXPECT_EQ(len, static_cast<int>(strlen(path)));
    EXPECT_EQ(std::string(path).rfind(dir.path(), 0), 0u) << path;
    char small[5] = "xxxx";
    EXPECT_EQ(qdisk_reading(id, small, sizeof small), 4);
    EXPECT_EQ(std::string(small), dir.path().substr(0, 4));
    EXPECT_EQ(qdisk_reading(id, nullptr, 10), QDISK_E_INVALID);
    EXPECT_EQ(qdisk_reading(id, path, 0), QDISK_E_INVALID);
    gate.released.count_down();
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    s_gate.store(nullptr);
    strcpy(path, "x");
    EXPECT_EQ(qdisk_reading(id, path, sizeof path), 0);
    EXPECT_STREQ(path, "");
    disk_free(id);
    for (int bad : {-1, 32, id}) EXPECT_EQ(qdisk_reading(bad, path, sizeof path), QDISK_E_BAD_ID) << bad;
}

TEST(Scanner, CancelDuringTheWalkEndsCancelled) {
    qdt::TempDir dir;
    small_tree(dir);
    Gate gate;
    gate.path = dir / "sub";
    s_gate.store(&gate);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    gate.reached.wait();
    disk_scan_cancel(id);
    EXPECT_EQ(disk_scan_status(id), QD_SCAN_RUNNING);
    gate.released.count_down();
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_CANCELLED);
    s_gate.store(nullptr);
    const qd_scan_result* r = result_of(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->total_size, 0u);
    EXPECT_EQ(r->total_files, 0u);
    EXPECT_EQ(r->total_dirs, 0u);
    EXPECT_EQ(r->scan_time_ms, 0.0);
    EXPECT_EQ(disk_scan_result(id), nullptr);
    // The cancelled directory was not read.
    const qd_entry* sub = qdt::find_entry(r, "sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->first_child, nullptr);
    disk_free(id);
}

TEST(Scanner, CancelAfterTheLastDirectoryStillCancels) {
    qdt::TempDir dir;
    dir.file("only", 10);
    CloseHook hook;
    hook.path = dir.path();
    std::atomic<int> id_ready{-1};
    hook.on_close = [&id_ready] {
        // The root's listing is closed: the walk has read everything.
        int scan = id_ready.load();
        if (scan >= 0) disk_scan_cancel(scan);
    };
    // The hook cancels only once it knows the id; hold the walk until then.
    Gate gate;
    gate.path = dir.path();
    s_gate.store(&gate);
    s_close_hook.store(&hook);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    gate.reached.wait();
    id_ready.store(id);
    gate.released.count_down();
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_CANCELLED);
    s_close_hook.store(nullptr);
    s_gate.store(nullptr);
    EXPECT_EQ(result_of(id)->total_files, 0u);
    // The listing itself was complete.
    EXPECT_EQ(qdt::child_names(result_of(id), result_of(id)->root), std::vector<std::string>{"only"});
    disk_free(id);
}

// The pool is sized to the processors the process may use: pinned to k of
// them (as `taskset -c 0,1` pins it to two), a scan held at its root runs on
// its own thread and k workers. Each case runs in a child process.
TEST(Scanner, PinnedScansStartOneWorkerPerProcessor) {
    qdt::TempDir dir;
    small_tree(dir);
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int32_t usable = qd_cpu_count();
    for (int k : {2, 3}) {
        if (k > usable) break;
        cpu_set_t pinned;
        CPU_ZERO(&pinned);
        for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < k; cpu++)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &pinned);
                taken++;
            }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) _exit(2);
            int before = thread_count();
            // Held inside the walk: the scan thread walks too, beside k - 1 more.
            Gate gate;
            gate.path = dir / "sub";
            s_gate.store(&gate);
            int id = disk_scan(dir.path().c_str(), 0, 0);
            if (id < 0) _exit(3);
            gate.reached.wait();
            int during = thread_count();
            gate.released.count_down();
            int state = qdt::wait_for_scan(id);
            disk_free(id);
            if (state != QD_SCAN_DONE) _exit(4);
            _exit(during - before == k ? 0 : 10 + (during - before));
        }
        int status = qdt::wait_status(pid);
        EXPECT_EQ(status, 0) << "pinned to " << k << " processors; 2-4: setup, 10 + n: n walking threads";
    }
}

TEST(Scanner, FreeOnARunningScanJoinsItsThreads) {
    qdt::TempDir dir;
    small_tree(dir);
    for (int i = 0; i < 8; i++) dir.mkdir("fan/" + std::to_string(i));  // work for the pool
    int threads_before = thread_count();
    Gate gate;
    gate.path = dir / "sub";
    s_gate.store(&gate);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    gate.reached.wait();
    std::atomic<bool> freed{false};
    std::thread freer([&] {
        disk_free(id);
        freed.store(true);
    });
    // disk_free asks the scan to stop, then must wait for it.
    while (qd_scanner_slot(id) && qd_scanner_slot(id)->cancel.load() == 0) std::this_thread::yield();
    EXPECT_FALSE(freed.load());
    gate.released.count_down();
    freer.join();
    s_gate.store(nullptr);
    EXPECT_TRUE(gate.resumed.load());
    EXPECT_EQ(disk_scan_status(id), -1);
    EXPECT_EQ(thread_count(), threads_before) << "scan thread or workers outlived disk_free";
    // The slot is free again and the lowest one.
    int again = disk_scan(dir.path().c_str(), 0, 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(qdt::wait_for_scan(again), QD_SCAN_DONE);
    disk_free(again);
}

TEST(Scanner, CancelAfterDoneKeepsDone) {
    qdt::TempDir dir;
    small_tree(dir);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    disk_scan_cancel(id);
    EXPECT_EQ(disk_scan_status(id), QD_SCAN_DONE);
    EXPECT_NE(disk_scan_result(id), nullptr);
    EXPECT_NE(disk_get_top(id, 3), nullptr);
    EXPECT_NE(disk_get_extensions(id), nullptr);
    EXPECT_EQ(result_of(id)->total_files, 3u);
    disk_free(id);
}

TEST(Scanner, ThirtyThreeScansAndTheLowestFreeId) {
    qdt::TempDir dir;
    dir.file("f", 1);
    for (int i = 0; i < QD_MAX_SCANS; i++) {
        int id = disk_scan(dir.path().c_str(), 0, 0);
        ASSERT_EQ(id, i);
        ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    }
    EXPECT_EQ(disk_scan(dir.path().c_str(), 0, 0), -1);
    qd_scan_options options{dir.path().c_str(), 0, false, true};
    EXPECT_EQ(qd_scanner_scan(&options), nullptr);
    disk_free(5);
    disk_free(9);
    EXPECT_EQ(disk_scan_status(5), -1);
    EXPECT_EQ(disk_scan_status(4), QD_SCAN_DONE);  // the neighbours are untouched
    EXPECT_EQ(disk_scan_status(6), QD_SCAN_DONE);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    EXPECT_EQ(disk_scan(dir.path().c_str(), 0, 0), 9);
    EXPECT_EQ(disk_scan(dir.path().c_str(), 0, 0), -1);
    free_all();
    for (int i = 0; i < QD_MAX_SCANS; i++) EXPECT_EQ(disk_scan_status(i), -1);
}

TEST(Scanner, InvalidIdsAreRefused) {
    qdt::TempDir dir;
    dir.file("f", 1);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_EQ(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    for (int bad : {-1, 32, 33, INT_MAX, INT_MIN, -32, 7 /* never claimed */}) {
        EXPECT_EQ(disk_scan_status(bad), -1) << bad;
        disk_scan_cancel(bad);
        disk_free(bad);
        EXPECT_EQ(disk_scan_result(bad), nullptr) << bad;
        EXPECT_EQ(disk_get_top(bad, 10), nullptr) << bad;
        EXPECT_EQ(disk_get_extensions(bad), nullptr) << bad;
        EXPECT_EQ(qd_scanner_get_result(bad), nullptr) << bad;
        EXPECT_EQ(qd_scanner_get_state(bad), -1) << bad;
    }
    EXPECT_EQ(disk_scan_status(id), QD_SCAN_DONE);  // the real scan is untouched
    disk_free(id);
    EXPECT_EQ(disk_scan_status(id), -1);
    disk_free(id);  // a second free of the same id does nothing
    EXPECT_EQ(disk_scan(nullptr, 0, 0), -1);
    EXPECT_EQ(disk_scan_status(0), -1);  // the null path took no slot
}

TEST(Scanner, MissingOrNonDirectoryRootEndsDoneAndEmpty) {
    qdt::TempDir dir;
    dir.file("plain", 321);
    for (std::string path : {dir / "does-not-exist", dir / "plain", std::string(""), std::string("relative/none")}) {
        int id = disk_scan(path.c_str(), 0, 0);
        ASSERT_GE(id, 0) << path;
        EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE) << path;
        const qd_scan_result* r = result_of(id);
        EXPECT_EQ(root_name(r), path);
        EXPECT_EQ(r->root->first_child, nullptr) << path;
        EXPECT_EQ(r->total_size, 0u);
        EXPECT_EQ(r->total_files, 0u);
        EXPECT_EQ(r->total_dirs, 0u);
        disk_free(id);
    }
}

TEST(Scanner, DepthLimits) {
    qdt::TempDir dir;
    dir.file("top", 1);
    dir.file("a/mid", 10);
    dir.file("a/b/low", 100);
    dir.file("a/b/c/lowest", 1000);
    struct Case {
        int max_depth;
        uint64_t size;
        uint64_t dirs;
    };
    for (Case c : {Case{0, 1111, 3}, Case{-5, 1111, 3}, Case{INT_MIN, 1111, 3}, Case{1, 1, 1}, Case{2, 11, 2},
                   Case{3, 111, 3}, Case{4, 1111, 3}}) {
        int id = disk_scan(dir.path().c_str(), c.max_depth, 0);
        ASSERT_GE(id, 0);
        ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        const qd_scan_result* r = result_of(id);
        EXPECT_EQ(r->total_size, c.size) << c.max_depth;
        EXPECT_EQ(r->total_dirs, c.dirs) << c.max_depth;
        if (c.max_depth == 1) {
            const qd_entry* a = qdt::find_entry(r, "a");
            ASSERT_NE(a, nullptr);
            EXPECT_TRUE(a->is_dir);
            EXPECT_EQ(a->first_child, nullptr);
            // Listed, not read: marked, with its own blocks, as du counts them.
            EXPECT_TRUE(a->marks & QD_MARK_NOT_READ);
            struct stat st {};
            ASSERT_EQ(lstat((dir / "a").c_str(), &st), 0);
            EXPECT_EQ(a->disk_usage, static_cast<uint64_t>(st.st_blocks) * 512);
        }
        disk_free(id);
    }
}

TEST(Scanner, AnyNonzeroFollowFlagFollowsLinks) {
    qdt::TempDir dir;
    dir.file("outside/target", 77);
    dir.mkdir("root");
    dir.symlink("../outside", "root/link");
    for (int follow : {0, 1, 7, -1}) {
        int id = disk_scan((dir / "root").c_str(), 0, follow);
        ASSERT_GE(id, 0);
        ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        EXPECT_EQ(result_of(id)->total_size, follow ? 77u : 0u) << follow;
        EXPECT_EQ(qd_scanner_slot(id)->follow_symlinks, follow != 0);
        EXPECT_TRUE(qd_scanner_slot(id)->skip_pseudo_fs);
        disk_free(id);
    }
}

TEST(Scanner, RootNameIsCutAt65535Bytes) {
    std::string path = "/";
    while (path.size() < 70000) path += "very-long-component/";
    int id = disk_scan(path.c_str(), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    const qd_scan_result* r = result_of(id);
    EXPECT_EQ(r->root->name_len, 65535u);
    EXPECT_EQ(root_name(r), path.substr(0, 65535));
    EXPECT_EQ(std::string(qd_scanner_slot(id)->path), path);  // the slot keeps the whole text
    disk_free(id);
}

TEST(Scanner, SynchronousScanHandsOverTheResult) {
    qdt::TempDir dir;
    small_tree(dir);
    int threads_before = thread_count();
    qd_scan_options options{dir.path().c_str(), 0, false, true};
    qd_scan_result* r = qd_scanner_scan(&options);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(thread_count(), threads_before);  // the pool is gone too
    EXPECT_EQ(r->total_size, 1239u);
    EXPECT_EQ(r->total_files, 3u);
    EXPECT_EQ(r->total_dirs, 3u);
    EXPECT_EQ(root_name(r), dir.path());
    // The slot went back at once.
    EXPECT_EQ(qd_scanner_slot(0), nullptr);
    qd_scan_options depth_one{dir.path().c_str(), 1, false, true};
    qd_scan_result* shallow = qd_scanner_scan(&depth_one);
    ASSERT_NE(shallow, nullptr);
    EXPECT_EQ(shallow->total_size, 1000u);
    qd_scan_result_free(shallow);
    qd_scan_result_free(r);

    qd_scan_options no_path{nullptr, 0, false, true};
    EXPECT_EQ(qd_scanner_scan(&no_path), nullptr);
    EXPECT_EQ(qd_scanner_scan(nullptr), nullptr);
    EXPECT_EQ(qd_scanner_slot(0), nullptr);
}

TEST(Scanner, CleanupReleasesEverySlotAndLeavesTheTableUsable) {
    qdt::TempDir dir;
    small_tree(dir);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(disk_scan(dir.path().c_str(), 0, 0), i);
        ASSERT_EQ(qdt::wait_for_scan(i), QD_SCAN_DONE);
    }
    ASSERT_NE(disk_scan_result(1), nullptr);
    qd_scanner_cleanup();
    for (int i = 0; i < QD_MAX_SCANS; i++) EXPECT_EQ(disk_scan_status(i), -1) << i;
    int id = disk_scan(dir.path().c_str(), 0, 0);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    EXPECT_EQ(result_of(id)->total_files, 3u);
    disk_free(id);
}

// When no thread can be started, disk_scan gives -1 and keeps no slot, and
// the synchronous scan walks without a pool. Threads are limited with
// RLIMIT_NPROC, which binds only an unprivileged user, in a child process.
TEST(Scanner, WithoutThreadsAsyncScansFailAndSynchronousOnesWalkAlone) {
    qdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    small_tree(dir);
    for (int i = 0; i < 6; i++) dir.file("fan/" + std::to_string(i) + "/f", 1);  // would fan out
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        constexpr uid_t LONELY_UID = 54322;
        if (setresgid(LONELY_UID, LONELY_UID, LONELY_UID) != 0 || setresuid(LONELY_UID, LONELY_UID, LONELY_UID) != 0)
            _exit(77);
        if (access(dir.path().c_str(), R_OK | X_OK) != 0) _exit(77);
        rlimit limit{1, 1};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(77);
        if (disk_scan(dir.path().c_str(), 0, 0) != -1) _exit(10);
        for (int i = 0; i < QD_MAX_SCANS; i++)
            if (disk_scan_status(i) != -1) _exit(11);
        qd_scan_options options{dir.path().c_str(), 0, false, true};
        qd_scan_result* r = qd_scanner_scan(&options);
        if (!r || r->total_files != 9 || r->total_size != 1245 || r->total_dirs != 10) _exit(12);
        qd_scan_result_free(r);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch user or limit threads here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 a scan id without a thread, 11 a slot kept, 12 wrong totals";
}
