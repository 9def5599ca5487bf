// The platform layer: pseudo-file-system test, processor count, clock and
// thread wrappers.
#include "engine/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "fixture.hpp"

namespace {

// The same clock read straight from the system, for setting bounds on qd_time_ms. The nanoseconds
// are cut to whole milliseconds: 2 s and 1999999 ns give 2001.
uint64_t clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The write through the argument is the proof that the thread ran and was given the right pointer;
// the caller must keep the int alive until it has joined.
void* return_arg(void* arg) {
    *static_cast<int*>(arg) = 42;
    return arg;
}

// Runs `body` in a child process and gives its exit status (0: passed).
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    // The child must not return into the test runner, and _exit ends it without flushing the
    // output buffers copied from the parent, so nothing is printed twice.
    if (pid == 0) _exit(body());
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A crash is kept apart from the small codes the bodies return: a child ended by signal 11
    // gives 139. A failed fork or wait gives -1, so neither can pass for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Platform, PseudoPathPrefixesMatchAtComponentBoundaries) {
    struct Case {
        const char* path;
        bool pseudo;
    };
    // Paths that do not exist: the table alone decides, since statfs fails.
    for (Case c : {
             // A prefix matches whole components only: "/tmp/.mount_/inner" lies below
             // "/tmp/.mount_", while "/tmp/.mount_abc-that-does-not-exist" merely begins with the
             // same letters.
             Case{"/proc", true},
             Case{"/proc/1", true},
             Case{"/proc/no/such/thing", true},
             Case{"/sys", true},
             Case{"/dev/nonexistent", true},
             Case{"/run/media/user/drive", true},
             Case{"/snap/x", true},
             Case{"/tmp/.mount_", true},
             Case{"/tmp/.mount_/inner", true},
             Case{"/processes-that-do-not-exist", false},
             Case{"/tmp/.mount_abc-that-does-not-exist", false},
             Case{"/running-nowhere", false},
             Case{"/devx/none", false},
             Case{"proc", false},
             Case{"", false},
         }) {
        EXPECT_EQ(qd_is_pseudo_fs(c.path), c.pseudo) << c.path;
    }
    // Null counts as pseudo, unlike the empty string in the table above.
    EXPECT_TRUE(qd_is_pseudo_fs(nullptr));
}

// However a path is spelled, the prefix test sees where it leads. Each case
// runs with the working directory at `cwd`, in a child process.
TEST(Platform, PseudoPrefixesHoldHoweverThePathIsSpelled) {
    // `prefix` is the answer expected for the place the path leads to from `cwd`: "1" from /proc
    // is /proc/1 and matches, while ".." from there is / and does not.
    struct Case {
        const char* cwd;
        const char* path;
        bool prefix;
    };
    const Case cases[] = {
        {"/", "//proc", true},
        {"/", "///proc//1", true},
        {"/", "/proc/.", true},
        {"/", "/proc/./", true},
        {"/", "/./sys", true},
        {"/", "/./sys/.", true},
        {"/", "/proc/", true},
        {"/", "proc", true},
        {"/", "./proc/1", true},
        {"/", "sys/", true},
        {"/", "tmp/.mount_", true},
        {"/", "/tmp/./.mount_/x", true},
        {"/proc", ".", true},
        {"/proc", "1", true},
        {"/proc", "..", false},      // /
        {"/proc", "../usr", false},  // /usr
        {"/", "/proc/../usr", false},
        {"/", "/usr/../proc", true},
        {"/", "/usr/../proc/..", false},
        {"/", "/", false},
        {"/", "//", false},
        {"/", ".", false},
        {"/", "usr", false},
        {"/", "//processes", false},
        {"/", "/tmp/./.mount_abc", false},
        {"/", "", false},
        {"/usr", "proc", false},  // /usr/proc
    };
    for (const Case& c : cases) {
        // The working directory belongs to the whole process, so it is changed only in the child.
        // An expectation that failed there would not reach the parent's results, hence the codes:
        // 2 for a directory that could not be entered, 1 for a wrong answer.
        int status = in_child([&] {
            if (chdir(c.cwd) != 0) return 2;
            return qd_is_pseudo_path(c.path) == c.prefix ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "\"" << c.path << "\" from " << c.cwd;
    }
    EXPECT_TRUE(qd_is_pseudo_path(nullptr));
}

TEST(Platform, NormalizedPathsAreAbsoluteAndClean) {
    struct Case {
        const char* cwd;
        const char* path;
        const char* normal;  // null: none
    };
    // Relative paths are joined to `cwd`, and empty and "." components drop out, even where
    // nothing exists: "lib/./x//y/." from /usr gives /usr/lib/x/y. Going up from the root stays at
    // the root, and an empty path has no normal form.
    const Case cases[] = {
        {"/", "//proc", "/proc"},
        {"/", "/proc/./1/", "/proc/1"},
        {"/", "proc", "/proc"},
        {"/usr", "lib/./x//y/.", "/usr/lib/x/y"},
        {"/usr", ".", "/usr"},
        {"/usr", "..", "/"},
        {"/", "/no/such/../thing", "/no/thing"},  // unresolvable: ".." as text
        {"/", "/..", "/"},
        {"/", "", nullptr},
    };
    for (const Case& c : cases) {
        int status = in_child([&] {
            if (chdir(c.cwd) != 0) return 2;
            char* normal = qd_path_normalize(c.path);
            // Where no normal form is expected, only a null result passes; otherwise the result is
            // tested for null before strcmp reads it.
            bool ok = c.normal ? normal && strcmp(normal, c.normal) == 0 : !normal;
            // The text belongs to the caller, who frees it; free accepts the null of the empty
            // path.
            free(normal);
            return ok ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "\"" << c.path << "\" from " << c.cwd;
    }
    EXPECT_EQ(qd_path_normalize(nullptr), nullptr);
    // ".." after a symbolic link leads to the parent of the link's target,
    // which the text alone cannot tell.
    qdt::TempDir dir;
    // By text alone "to-proc-sys/.." would be the temporary directory itself; through the link it
    // is the parent of /proc/sys, which is /proc.
    dir.symlink("/proc/sys", "to-proc-sys");
    std::string via_link = dir / "to-proc-sys/..";
    char* normal = qd_path_normalize(via_link.c_str());
    ASSERT_NE(normal, nullptr);
    EXPECT_STREQ(normal, "/proc");
    free(normal);
    EXPECT_TRUE(qd_is_pseudo_path(via_link.c_str()));
    EXPECT_TRUE(qd_is_pseudo_path((via_link + "/1").c_str()));
    // Two steps up from /proc/sys reach the root, so this path ends at /usr although it passes
    // through /proc on the way.
    EXPECT_FALSE(qd_is_pseudo_path((dir / "to-proc-sys/../../usr").c_str()));
}

TEST(Platform, PseudoTypesComeFromStatfs) {
    // "//proc" matches no prefix, yet lies on procfs.
    EXPECT_TRUE(qd_is_pseudo_fs("//proc"));
    EXPECT_TRUE(qd_is_pseudo_fs("//proc/self"));
    // The source tree lies on an ordinary file system in any sane setup.
    EXPECT_FALSE(qd_is_pseudo_fs(QD_SOURCE_DIR));
    for (int64_t type :
         {0x9fa0L, 0x62656572L, 0x01021994L, 0x1cd1L, 0x27e0ebL, 0x63677270L, 0x64626720L, 0x73636673L, 0x42494e4dL})
        EXPECT_TRUE(qd_is_pseudo_fs_type(type)) << std::hex << type;
    // An unlisted type is not pseudo, and neither is ramfs, although it too keeps its files in
    // memory.
    for (int64_t type :
         {0L, 0xEF53L /* ext4 */, 0x794c7630L /* overlayfs */, 0x58465342L /* xfs */, 0x858458f6L /* ramfs */})
        EXPECT_FALSE(qd_is_pseudo_fs_type(type)) << std::hex << type;
}

TEST(Platform, TmpfsCountsAsPseudo) {
    qdt::TempDir dir;
    dir.mkdir("m");
    std::string mnt = dir / "m";
    qdt::Mount tmpfs("qd-test", mnt, "tmpfs", 0, "size=1m");
    // Mounting needs rights that a test run may lack, so a failed mount skips the test instead of
    // failing it.
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_TRUE(qd_is_pseudo_fs(mnt.c_str()));
}

namespace {

// The first `k` processors of this process's affinity mask, or false when it
// holds fewer.
bool first_cpus(int k, cpu_set_t* out) {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
    CPU_ZERO(out);
    // Processor numbers may have gaps: with 1, 4 and 6 allowed and k = 2, the result holds 1 and
    // 4. If the mask runs out first, `out` keeps those found and the answer is false.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < k; cpu++)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, out);
            if (++taken == k) return true;
        }
    return false;
}

}  // namespace

TEST(Platform, CpuCountIsTheAffinityMaskAtMost) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    int32_t count = qd_cpu_count();
    EXPECT_GE(count, 1);
    // An upper bound rather than equality, since a cgroup quota can bring the count below the
    // mask.
    EXPECT_LE(count, CPU_COUNT(&mask));
    // Pinned to fewer processors than the count allows, the count is the pin:
    // what `taskset -c 0,1` does to the program.
    for (int k : {1, 2, 3}) {
        // Stopping at the count keeps any quota from being the tighter limit, and because the
        // count is at most the size of the mask, first_cpus has enough processors to choose from.
        if (k > count) break;
        cpu_set_t pinned;
        ASSERT_TRUE(first_cpus(k, &pinned));
        // The pin is set in a child, so this process keeps its full mask for the next round and
        // for later tests.
        int status = in_child([&] {
            if (sched_setaffinity(0, sizeof pinned, &pinned) != 0) return 2;
            return qd_cpu_count() == k ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << "pinned to " << k << " processors";
    }
}

TEST(Platform, CpuQuotaTexts) {
    struct Case {
        const char* text;
        int32_t cpus;
    };
    // The text is a quota and a period, and the result is their quotient rounded up: 150000 /
    // 100000 is 1.5 and gives 2. A result of 0 means no limit, for "max" as well as for text that
    // does not parse, such as a doubled space, a third number, a zero period or a quota too large
    // for 64 bits. A quotient beyond the range of int32_t is held at INT32_MAX.
    for (Case c : {
             Case{"max 100000\n", 0},
             Case{"max", 0},
             Case{"200000 100000\n", 2},
             Case{"150000 100000\n", 2},  // a part of a processor still needs one
             Case{"100000 100000", 1},
             Case{"50000 100000\n", 1},
             Case{"1 1000000\n", 1},
             Case{"1600000 100000\n", 16},
             Case{"9223372036854775807 1\n", INT32_MAX},
             Case{"0 100000\n", 0},
             Case{"-1 100000\n", 0},
             Case{"100000\n", 0},
             Case{"100000 0\n", 0},
             Case{"100000  100000\n", 0},
             Case{"100000 100000 7\n", 0},
             Case{"99999999999999999999 100000\n", 0},
             Case{"", 0},
             Case{"garbage", 0},
         })
        EXPECT_EQ(qd_cpu_limit_from_cpu_max(c.text), c.cpus) << c.text;
    EXPECT_EQ(qd_cpu_limit_from_cpu_max(nullptr), 0);

    struct CfsCase {
        const char* quota;
        const char* period;
        int32_t cpus;
    };
    // Here quota and period come as separate texts, with the same rounding: 250000 over 100000 is
    // 2.5 and gives 3. A quota of -1 sets no limit, and a missing or unreadable half also gives 0.
    for (CfsCase c : {
             CfsCase{"-1\n", "100000\n", 0},
             CfsCase{"250000\n", "100000\n", 3},
             CfsCase{"100000\n", "100000\n", 1},
             CfsCase{"30000\n", "100000\n", 1},
             CfsCase{"400000", "200000", 2},
             CfsCase{"0\n", "100000\n", 0},
             CfsCase{"100000\n", "", 0},
             CfsCase{"x\n", "100000\n", 0},
         })
        EXPECT_EQ(qd_cpu_limit_from_cfs(c.quota, c.period), c.cpus) << c.quota << " / " << c.period;
    EXPECT_EQ(qd_cpu_limit_from_cfs(nullptr, "100000"), 0);
}

// A cgroup with a CPU quota of 1.5 processors, for the length of a test:
// cgroup2 where its cpu controller can be had, else the v1 cpu controller.
class QuotaCgroup {
   public:
    QuotaCgroup() {
        // The process id keeps test programs running at the same time from taking the same
        // directory.
        std::string name = "qd-test-" + std::to_string(getpid());
        std::string controllers = qdt::read_file("/sys/fs/cgroup/cgroup.controllers");
        if (controllers.find("cpu") != std::string::npos) {
            // A child cgroup has a cpu.max file only once its parent passes the cpu controller on.
            // The result is not looked at, because a failure shows when cpu.max is written below.
            write_file("/sys/fs/cgroup/cgroup.subtree_control", "+cpu");
            dir_ = "/sys/fs/cgroup/" + name;
            if (mkdir(dir_.c_str(), 0755) == 0 && write_file(dir_ + "/cpu.max", "150000 100000")) return;
        } else {
            for (const char* v1 : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                dir_ = std::string(v1) + "/" + name;
                if (mkdir(dir_.c_str(), 0755) == 0 && write_file(dir_ + "/cpu.cfs_period_us", "100000") &&
                    write_file(dir_ + "/cpu.cfs_quota_us", "150000"))
                    return;
                // Clears away a directory that was made but could not be given its quota, before
                // the next mount point is tried.
                rmdir(dir_.c_str());
            }
        }
        rmdir(dir_.c_str());
        // An empty `dir_` marks failure, both for ok() and for the destructor, which then removes
        // nothing.
        dir_.clear();
    }
    ~QuotaCgroup() {
        // A cgroup can be removed only when no process is left in it. That holds because only the
        // child enters it, and in_child has waited for that child to end.
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    bool ok() const { return !dir_.empty(); }
    // Moves the calling process into the cgroup.
    bool enter() const { return write_file(dir_ + "/cgroup.procs", std::to_string(getpid())); }

   private:
    static bool write_file(const std::string& path, const std::string& text) {
        // Without O_CREAT a missing control file is an error, which is how an absent controller is
        // noticed.
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) return false;
        // The text goes out in one write, as control files take a setting whole; a short write
        // counts as failure.
        bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return ok;
    }
    std::string dir_;
};

TEST(Platform, CpuCountHonoursTheCgroupQuota) {
    QuotaCgroup cgroup;
    if (!cgroup.ok()) GTEST_SKIP() << "cannot make a cgroup with a CPU quota here";
    // Taken outside the cgroup, as the count that the quota may then lower.
    int32_t before = qd_cpu_count();
    int status = in_child([&] {
        if (!cgroup.enter()) return 2;
        int32_t n = qd_cpu_count();
        // The quota can only lower the count: a machine with 8 processors gives 2, one with a
        // single processor still 1.
        return n == (before < 2 ? before : 2) ? 0 : 1;  // 1.5 processors round up to 2
    });
    EXPECT_EQ(status, 0) << "1: wrong count, 2: could not enter the cgroup";
}

TEST(Platform, ClockIsMonotonicMilliseconds) {
    // Both functions must read the same clock and round down alike for these bounds to hold
    // without any tolerance.
    uint64_t before = clock_ms();
    uint64_t t = qd_time_ms();
    uint64_t after = clock_ms();
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
    uint64_t last = t;
    for (int i = 0; i < 1000; i++) {
        uint64_t now = qd_time_ms();
        // Equal readings are allowed, since many calls fall within one millisecond.
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(Platform, ThreadsStartAndJoin) {
    int value = 0;
    qd_thread thread;
    ASSERT_EQ(qd_thread_create(&thread, return_arg, &value), 0);
    // The join must come before `value` is read: it makes the thread's write visible here and ends
    // the thread's use of this stack variable.
    EXPECT_EQ(qd_thread_join(thread), 0);
    EXPECT_EQ(value, 42);
}

namespace {

void* report_mask(void* arg) {
    // With a null set, pthread_sigmask changes nothing and only stores the calling thread's
    // current mask.
    pthread_sigmask(SIG_BLOCK, nullptr, static_cast<sigset_t*>(arg));
    return nullptr;
}

}  // namespace

// A masked thread starts with every signal of the set blocked, whatever its
// creator blocks, and the creator's own mask is left as it was.
TEST(Platform, MaskedThreadBlocksTheProgramsSignals) {
    sigset_t before, after, seen;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    qd_thread thread;
    ASSERT_EQ(qd_thread_create_masked(&thread, report_mask, &seen), 0);
    // `seen` is filled in by the thread, so it holds nothing usable before the join.
    ASSERT_EQ(qd_thread_join(thread), 0);
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGCONT, SIGTSTP}) {
        EXPECT_EQ(sigismember(&seen, sig), 1) << sig;
        // Compared with the mask from before, not with 0, because the test may itself have been
        // started with some of these signals blocked.
        EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
    }
    // The mask is a chosen set rather than every signal: the one for a memory fault stays
    // unblocked.
    EXPECT_EQ(sigismember(&seen, SIGSEGV), 0);
}
