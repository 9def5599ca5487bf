// The platform layer: pseudo-file-system test, processor count, clock and
// thread wrappers.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "fixture.hpp"
#include "platform.hpp"

namespace {

uint64_t clock_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void* return_arg(void* arg) {
    *static_cast<int*>(arg) = 42;
    return arg;
}

}  // namespace

TEST(Platform, PseudoPathPrefixesMatchAtComponentBoundaries) {
    struct Case {
        const char* path;
        bool pseudo;
    };
    // Paths that do not exist: the table alone decides, since statfs fails.
    for (Case c : {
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
    EXPECT_TRUE(qd_is_pseudo_fs(nullptr));
}

TEST(Platform, PseudoTypesComeFromStatfs) {
    // "//proc" matches no prefix, yet lies on procfs.
    EXPECT_TRUE(qd_is_pseudo_fs("//proc"));
    EXPECT_TRUE(qd_is_pseudo_fs("//proc/self"));
    // The source tree lies on an ordinary file system in any sane setup.
    EXPECT_FALSE(qd_is_pseudo_fs(QD_SOURCE_DIR));
    for (int64_t type : {0x9fa0L, 0x62656572L, 0x01021994L, 0x1cd1L, 0x27e0ebL, 0x63677270L, 0x64626720L,
                         0x73636673L, 0x42494e4dL})
        EXPECT_TRUE(qd_is_pseudo_fs_type(type)) << std::hex << type;
    for (int64_t type : {0L, 0xEF53L /* ext4 */, 0x794c7630L /* overlayfs */, 0x58465342L /* xfs */,
                         0x858458f6L /* ramfs */})
        EXPECT_FALSE(qd_is_pseudo_fs_type(type)) << std::hex << type;
}

TEST(Platform, TmpfsCountsAsPseudo) {
    qdt::TempDir dir;
    dir.mkdir("m");
    std::string mnt = dir / "m";
    qdt::Mount tmpfs("qd-test", mnt, "tmpfs", 0, "size=1m");
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_TRUE(qd_is_pseudo_fs(mnt.c_str()));
}

TEST(Platform, CpuCountIsTheOnlineProcessors) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    int32_t count = qd_cpu_count();
    EXPECT_GE(count, 1);
    if (online > 0) {
        EXPECT_EQ(count, online);
    }
}

TEST(Platform, ClockIsMonotonicMilliseconds) {
    uint64_t before = clock_ms();
    uint64_t t = qd_time_ms();
    uint64_t after = clock_ms();
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
    uint64_t last = t;
    for (int i = 0; i < 1000; i++) {
        uint64_t now = qd_time_ms();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(Platform, ThreadsStartAndJoin) {
    int value = 0;
    qd_thread thread;
    ASSERT_EQ(qd_thread_create(&thread, return_arg, &value), 0);
    EXPECT_EQ(qd_thread_join(thread), 0);
    EXPECT_EQ(value, 42);
    EXPECT_STREQ(qd_platform_name(), "linux");
}
