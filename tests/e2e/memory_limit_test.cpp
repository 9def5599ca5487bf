// The memory limit of a tree: an import (or a scan) whose tree would outgrow
// the memory the process may take stops with an error naming the figure,
// rather than running into the kernel's out-of-memory killer. A compressed
// export of a few hundred kilobytes that expands to twenty million entries
// (over a gigabyte of tree) is the case.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "engine/arena.hpp"
#include "engine/platform.hpp"
#include "engine/tree.hpp"
#include "fixture.hpp"
#include "formats/ncdu_import.hpp"

namespace {

constexpr uint64_t MIB = uint64_t{1} << 20;

// Writes a zstd export of one directory holding `files` files.
void write_export(const std::string& path, uint64_t files) {
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ASSERT_NE(cctx, nullptr);
    std::string head = R"([1,2,{"progname":"test","progver":"1","timestamp":1},[{"name":"/big"})";
    std::string chunk;
    for (int i = 0; i < 65536; i++) chunk += R"(,{"name":"f","asize":1})";
    std::string buf(ZSTD_CStreamOutSize(), '\0');
    auto feed = [&](const std::string& text, ZSTD_EndDirective mode) {
        ZSTD_inBuffer in{text.data(), text.size(), 0};
        for (;;) {
            ZSTD_outBuffer o{buf.data(), buf.size(), 0};
            size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
            ASSERT_FALSE(ZSTD_isError(left));
            fwrite(buf.data(), 1, o.pos, out);
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
        }
    };
    feed(head, ZSTD_e_continue);
    for (uint64_t n = 0; n < files; n += 65536) feed(chunk, ZSTD_e_continue);
    feed("]]\n", ZSTD_e_end);
    ZSTD_freeCCtx(cctx);
    fclose(out);
}

// A meminfo that says `mib` MiB are available, put in place for the test.
struct FakeMeminfo {
    std::string path;
    FakeMeminfo(const qdt::TempDir& dir, uint64_t mib) : path(dir / "meminfo") {
        std::ofstream(path) << "MemTotal:       99999999 kB\nMemAvailable:   " << mib * 1024 << " kB\n";
        qd_platform_set_meminfo_path(path.c_str());
    }
    ~FakeMeminfo() { qd_platform_set_meminfo_path(nullptr); }
};

// Whether the figure the limit will read is the fake's: a cgroup with less
// room than that would name itself instead.
bool meminfo_decides(uint64_t mib) {
    uint64_t bytes = 0;
    const char* source = nullptr;
    return qd_memory_headroom(&bytes, &source) && strcmp(source, "MemAvailable") == 0 && bytes == mib * MIB;
}

}  // namespace

// New chunks take what the figure allows less the reserve, then are refused
// with the figure named; chunks reused after a reset cost nothing.
TEST(MemoryLimit, ArenaChunksStopAtTheFigureLessTheReserve) {
    qdt::TempDir dir;
    FakeMeminfo fake(dir, 256);
    if (!meminfo_decides(256)) GTEST_SKIP() << "a cgroup limit is tighter than the test's figure";
    qd_arena_limit limit{};
    qd_arena* arena = qd_arena_create(64 * MIB);
    ASSERT_NE(arena, nullptr);
    arena->limit = &limit;
    // The first chunk came with the arena; 256 MiB less 64 reserved admit three more.
    int blocks = 0;
    while (qd_arena_alloc(arena, 64 * MIB) != nullptr) blocks++;
    EXPECT_EQ(blocks, 4);
    EXPECT_TRUE(limit.refused);
    EXPECT_STREQ(limit.text, "the tree would outgrow the memory available (MemAvailable: 256 MiB)");
    qd_arena_reset(arena);
    for (int i = 0; i < 4; i++) EXPECT_NE(qd_arena_alloc(arena, 64 * MIB), nullptr) << i;
    qd_arena_destroy(arena);
}

// Twenty million entries from a small file: the import stops with the figure.
TEST(MemoryLimit, ImportOfAnExpandingFileStopsWithTheFigure) {
    qdt::TempDir dir;
    std::string file = dir / "big.json.zst";
    write_export(file, 20000000);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_LT(st.st_size, 2 * 1024 * 1024);
    FakeMeminfo fake(dir, 512);
    if (!meminfo_decides(512)) GTEST_SKIP() << "a cgroup limit is tighter than the test's figure";
    const char* paths[] = {file.c_str()};
    qd_import_info info{};
    qd_import_error err{};
    int32_t failed = -1;
    qd_scan_result* r = qd_import_files(paths, 1, &info, &failed, &err);
    EXPECT_EQ(r, nullptr);
    qd_scan_result_free(r);
    EXPECT_EQ(failed, 0);
    EXPECT_STREQ(err.what, "the tree would outgrow the memory available (MemAvailable: 512 MiB)");
}

// Without a fake figure the program, run in a memory cgroup of 384 MiB,
// stops with the cgroup's figure instead of being killed. Needs a cgroup it
// may make (root, a writable memory hierarchy); skipped elsewhere.
TEST(MemoryLimit, ProgramInASmallCgroupStopsWithItsFigure) {
#if defined(__SANITIZE_THREAD__)
    // The cgroup counts ThreadSanitizer's shadow memory, several times what
    // the program holds, and no figure the program can read tells of it.
    GTEST_SKIP() << "the cgroup would count the sanitizer's shadow memory";
#endif
    std::string v2 = "/sys/fs/cgroup/qd-memory-test";
    std::string v1 = "/sys/fs/cgroup/memory/qd-memory-test";
    std::string group, limit_file;
    if (mkdir(v2.c_str(), 0755) == 0 || errno == EEXIST) {
        group = v2;
        limit_file = "memory.max";
    }
    if (group.empty() || access((group + "/" + limit_file).c_str(), W_OK) != 0) {
        if (!group.empty()) rmdir(group.c_str());
        group.clear();
        if (mkdir(v1.c_str(), 0755) == 0 || errno == EEXIST) {
            group = v1;
            limit_file = "memory.limit_in_bytes";
        }
    }
    if (group.empty() || access((group + "/" + limit_file).c_str(), W_OK) != 0) {
        if (!group.empty()) rmdir(group.c_str());
        GTEST_SKIP() << "no memory cgroup can be made here";
    }
    { std::ofstream(group + "/" + limit_file) << 384 * MIB; }
    qdt::TempDir dir;
    std::string file = dir / "big.json.zst";
    write_export(file, 20000000);
    std::string err_path = dir / "stderr";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        { std::ofstream(group + "/cgroup.procs") << getpid(); }
        int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::string program = std::string(QD_BUILD_DIR) + "/quindaro-disk";
        execl(program.c_str(), program.c_str(), "-f", file.c_str(), "--summary", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = qdt::wait_status(pid);
    rmdir(group.c_str());
    std::string err = qdt::read_file(err_path);
    EXPECT_LT(status, 128) << "killed by signal " << status - 128;
    EXPECT_NE(status, 0);
    EXPECT_NE(err.find("the tree would outgrow the memory available (" + limit_file + ": "), std::string::npos) << err;
}
