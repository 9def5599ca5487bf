// The directory walker: classification of records, scheduling at any depth,
// nesting and paths of any length, pseudo file systems, symbolic-link loops and the
// name store's limit, on real directories.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/scanner.hpp"
#include "engine/walk.hpp"
#include "fixture.hpp"
#include "quindaro_disk.h"

// To hold a walking thread at a known point, this program interposes
// fstatat(): the walker's calls reach the definition below (the test links
// the library statically), which passes straight through unless a gate is set.
namespace {

// Stops the first thread that examines the file `path` (the path the kernel
// names for the directory, "/", the name), or any file called `name` when
// that is set, until the gate is released.
struct Gate {
    std::string path;
    std::string name;
    std::atomic<bool> fired{false};
    std::latch reached{1};
    std::latch released{1};
};
std::atomic<Gate*> s_gate{nullptr};

using fstatat_fn = int (*)(int, const char*, struct stat*, int);

std::string fd_path(int fd) {
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
    static auto real_fstatat = reinterpret_cast<fstatat_fn>(dlsym(RTLD_NEXT, "fstatat"));
    Gate* gate = s_gate.load();
    if (gate && path[0] != '/' && !gate->fired.load() &&
        (gate->name.empty() ? fd_path(dirfd) + "/" + path == gate->path : gate->name == path) &&
        !gate->fired.exchange(true)) {
        gate->reached.count_down();
        gate->released.wait();
    }
    return real_fstatat(dirfd, path, st, flags);
}

namespace {

constexpr int64_t TMPFS = 0x01021994;

struct ResultDeleter {
    void operator()(qd_scan_result* r) const { qd_scan_result_free(r); }
};
using ResultPtr = std::unique_ptr<qd_scan_result, ResultDeleter>;

ResultPtr scan(const std::string& path, bool follow = false, int32_t max_depth = 0, bool skip_pseudo = true) {
    qd_scan_options options{path.c_str(), max_depth, follow, skip_pseudo};
    ResultPtr r(qd_scanner_scan(&options));
    EXPECT_NE(r, nullptr);
    EXPECT_NE(r ? r->root : nullptr, nullptr);
    return r;
}

// Starts a scan of `path` on `workers` walking threads through the internal
// call; the exported one picks the pool size itself. An exported call comes
// first, since the library's once-only set-up runs with the first of those.
int start_scan(const std::string& path, int32_t workers, bool follow = false) {
    (void)disk_scan_status(-1);
    qd_scan_options options{path.c_str(), 0, follow, true};
    options.workers = workers;
    return qd_scanner_scan_async(&options);
}

std::string name_of(const qd_scan_result* r, const qd_entry* e) { return qd_tree_get_name(e, r->name_arena); }

std::set<std::string> names_set(const qd_scan_result* r, const qd_entry* dir) {
    std::vector<std::string> v = qdt::child_names(r, dir);
    return {v.begin(), v.end()};
}

void visit(const qd_entry* e, const std::function<void(const qd_entry*, int)>& fn, int level = 0) {
    fn(e, level);
    for (const qd_entry* c = e->first_child; c; c = c->next_sibling) visit(c, fn, level + 1);
}

bool is_ordinary_fs(const std::string& path) {
    int64_t type = qdt::fs_type(path);
    return type != 0 && !qd_is_pseudo_fs_type(type);
}

// A directory on an ordinary file system for tests that need one: the
// temporary directory when it is ordinary, else the build folder.
std::string ordinary_base() {
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    return is_ordinary_fs(base) ? base : std::string(QD_BUILD_DIR);
}

// Builds `levels` nested directories named "d" below `base` (which exists),
// with a file "leaf" of 1 byte at the bottom. Works past PATH_MAX, since
// every step is relative to the directory above.
void make_chain(const std::string& base, int levels) {
    int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; i++) {
        ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << "level " << i;
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(next, 0);
        close(fd);
        fd = next;
    }
    int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(leaf, 0);
    ASSERT_EQ(write(leaf, "x", 1), 1);
    close(leaf);
    close(fd);
}

// Removes what make_chain built, bottom up.
void remove_chain(const std::string& base, int levels) {
    std::vector<int> fds;
    fds.push_back(open(base.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < levels && fds.back() >= 0; i++) fds.push_back(openat(fds.back(), "d", O_RDONLY | O_DIRECTORY));
    if (fds.back() >= 0) unlinkat(fds.back(), "leaf", 0);
    for (size_t i = fds.size() - 1; i > 0; i--) {
        if (fds[i] >= 0) close(fds[i]);
        if (fds[i - 1] >= 0) unlinkat(fds[i - 1], "d", AT_REMOVEDIR);
    }
    if (fds[0] >= 0) close(fds[0]);
}

// The deepest chain level reached in the tree below `top`, and the entry.
const qd_entry* chain_bottom(const qd_scan_result* r, const qd_entry* top, int* levels) {
    const qd_entry* e = top;
    *levels = 0;
    for (;;) {
        const qd_entry* next = nullptr;
        for (const qd_entry* c = e->first_child; c; c = c->next_sibling)
            if (c->is_dir && name_of(r, c) == "d") next = c;
        if (!next) return e;
        e = next;
        (*levels)++;
    }
}

// Runs `fn` in a child process under an unprivileged user and returns its
// exit status; 77 means the user could not be switched.
int run_unprivileged(const std::function<int()>& fn) {
    pid_t pid = fork();
    if (pid < 0) return 77;
    if (pid == 0) {
        if (getuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(77);
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 99;
    return WEXITSTATUS(status);
}

// An independent count of a tree: every non-directory reached without
// following links, symbolic links left out, each name of a hard link.
struct Count {
    uint64_t size = 0;
    uint64_t files = 0;
    uint64_t dirs = 0;
    bool operator==(const Count&) const = default;
};

Count count_tree(const std::string& root) {
    namespace fs = std::filesystem;
    Count c;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none); it != fs::end(it); ++it) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            c.dirs++;
        } else {
            c.files++;
            c.size += static_cast<uint64_t>(st.st_size);
        }
    }
    return c;
}

}  // namespace

TEST(Walker, ClassifiesRecordsWithoutFollowingLinks) {
    qdt::TempDir dir;
    dir.file("root/file", 100);
    dir.file("root/dir/inner", 7);
    dir.mkdir("root/empty");
    dir.file("outside/target", 50);
    dir.symlink("file", "root/link_file");
    dir.symlink("../outside", "root/link_dir");
    dir.symlink("nowhere", "root/dangling");
    ASSERT_EQ(mkfifo((dir / "root/fifo").c_str(), 0644), 0);
    const std::string odd_name("odd \n\xff\x01 name");
    dir.file("root/" + odd_name, 3);
    ResultPtr r = scan(dir / "root");
    EXPECT_EQ(names_set(r.get(), r->root),
              (std::set<std::string>{"file", "dir", "empty", "fifo", odd_name, "link_file", "link_dir", "dangling"}));
    // Links are entries of their own kind, whatever they point to; they add
    // no bytes and no file to the sums below.
    for (const char* link : {"link_file", "link_dir", "dangling"}) {
        const qd_entry* e = qdt::find_entry(r.get(), link);
        ASSERT_NE(e, nullptr) << link;
        EXPECT_TRUE(qd_tree_is_symlink(e)) << link;
        EXPECT_EQ(e->first_child, nullptr) << link;
    }
    EXPECT_EQ(qdt::find_entry(r.get(), "link_dir")->size, 10u);  // the length of "../outside"
    const qd_entry* fifo = qdt::find_entry(r.get(), "fifo");
    ASSERT_NE(fifo, nullptr);
    EXPECT_FALSE(fifo->is_dir);
    EXPECT_EQ(fifo->size, 0u);
    EXPECT_EQ(qdt::find_entry(r.get(), odd_name)->size, 3u);
    EXPECT_TRUE(qdt::find_entry(r.get(), "empty")->is_dir);
    EXPECT_EQ(r->total_size, 110u);
    EXPECT_EQ(r->total_files, 4u);
    EXPECT_EQ(r->total_dirs, 2u);
    // Depth bytes count levels below the root.
    EXPECT_EQ(r->root->depth, 0u);
    EXPECT_EQ(qdt::find_entry(r.get(), "dir")->depth, 1u);
    EXPECT_EQ(qdt::find_entry(r.get(), "dir/inner")->depth, 2u);
}

TEST(Walker, FollowedLinksTakeTheirTargets) {
    qdt::TempDir dir;
    dir.file("root/file", 100);
    dir.file("outside/target", 50);
    dir.symlink("file", "root/link_file");
    dir.symlink("../outside", "root/link_dir");
    dir.symlink("nowhere", "root/dangling");
    dir.symlink("link_file", "root/link_to_link");
    dir.symlink("loop", "root/loop");
    ResultPtr r = scan(dir / "root", true);
    EXPECT_EQ(names_set(r.get(), r->root),
              (std::set<std::string>{"file", "link_file", "link_dir", "link_to_link", "dangling", "loop"}));
    // Links that lead nowhere stay links, as when not followed.
    for (const char* name : {"dangling", "loop"}) {
        const qd_entry* e = qdt::find_entry(r.get(), name);
        EXPECT_TRUE(qd_tree_is_symlink(e)) << name;
        EXPECT_EQ(e->size, strlen(name == std::string("loop") ? "loop" : "nowhere")) << name;
    }
    EXPECT_EQ(r->read_errors, 0u);
    const qd_entry* link_file = qdt::find_entry(r.get(), "link_file");
    EXPECT_FALSE(link_file->is_dir);
    EXPECT_EQ(link_file->size, 100u);
    const qd_entry* link_dir = qdt::find_entry(r.get(), "link_dir");
    EXPECT_TRUE(link_dir->is_dir);
    EXPECT_EQ(qdt::child_names(r.get(), link_dir), std::vector<std::string>{"target"});
    EXPECT_EQ(qdt::find_entry(r.get(), "link_to_link")->size, 100u);
    EXPECT_EQ(r->total_size, 350u);
    EXPECT_EQ(r->total_files, 4u);
    EXPECT_EQ(r->total_dirs, 1u);
}

TEST(Walker, DotEntriesNeverAppear) {
    qdt::TempDir dir;
    dir.file("a/b/c", 1);
    dir.file("...", 2);
    dir.file("..x", 3);
    dir.file(".hidden", 4);
    ResultPtr r = scan(dir.path());
    int seen = 0;
    visit(r->root, [&](const qd_entry* e, int level) {
        if (level == 0) return;
        std::string name = name_of(r.get(), e);
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        seen++;
    });
    EXPECT_EQ(seen, 6);
    EXPECT_EQ(r->total_size, 10u);
}

TEST(Walker, HardLinksCountForEveryName) {
    qdt::TempDir dir;
    dir.file("a/data", 1000);
    dir.mkdir("b");
    ASSERT_EQ(link((dir / "a/data").c_str(), (dir / "b/again").c_str()), 0);
    ASSERT_EQ(link((dir / "a/data").c_str(), (dir / "a/third").c_str()), 0);
    ResultPtr r = scan(dir.path());
    EXPECT_EQ(r->total_size, 3000u);
    EXPECT_EQ(r->total_files, 3u);
}

// Root reads every directory, so the unreadable cases run as nobody.
TEST(Walker, UnreadableDirectoriesAreListedWithoutChildren) {
    qdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    dir.file("root/visible", 10);
    dir.file("root/locked/secret", 20);
    dir.file("root/locked/sub/deep", 40);
    dir.file("root/listonly/unstattable", 80);
    dir.mkdir("root/listonly/subdir");
    ASSERT_EQ(chmod((dir / "root/locked").c_str(), 0311), 0);    // enter, not list
    ASSERT_EQ(chmod((dir / "root/listonly").c_str(), 0644), 0);  // list, not enter
    std::string root = dir / "root";
    int status = run_unprivileged([&]() -> int {
        if (access(root.c_str(), R_OK | X_OK) != 0) return 77;
        qd_scan_options options{root.c_str(), 0, false, true};
        qd_scan_result* r = qd_scanner_scan(&options);
        if (!r || !r->root) return 10;
        const qd_entry* locked = qdt::find_entry(r, "locked");
        if (!locked || !locked->is_dir || locked->first_child) return 11;
        const qd_entry* listonly = qdt::find_entry(r, "listonly");
        if (!listonly || listonly->first_child == nullptr) return 12;
        // The names are read, but no size can be taken: files get 0.
        const qd_entry* unstattable = qdt::find_entry(r, "listonly/unstattable");
        if (!unstattable || unstattable->is_dir || unstattable->size != 0) return 13;
        const qd_entry* subdir = qdt::find_entry(r, "listonly/subdir");
        if (!subdir || !subdir->is_dir) return 14;
        if (r->total_size != 10 || r->total_files != 2 || r->total_dirs != 3) return 15;
        qd_scan_result_free(r);
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(status, 0) << "10 no result, 11 locked read, 12 listonly empty, 13 size of an unstattable file, "
                            "14 listed subdir, 15 totals";
}

// Any idle thread takes any queued directory, at any depth. One thread is
// held while it reads a directory deep in the tree; the other thread reads
// everything else meanwhile, deep siblings included. The shapes differ in
// where the held directory lies and how the rest hangs below it.
TEST(Walker, AnyIdleThreadTakesDirectoriesAtAnyDepth) {
    struct Case {
        const char* held;  // the directory whose opening is held
        std::vector<std::string> files;
    };
    for (const Case& c : {Case{"a", {"a/x", "b/1/2/3/4/5/y", "b/1/2/3/4/z", "c/w"}},
                          Case{"b/1/2/3/held", {"b/1/2/3/held/in/x", "b/1/2/3/o/p/q/r", "b/1/2/s", "t"}},
                          Case{"w/d/d/d/d/d", {"w/d/d/d/d/d/x", "w/d/d/d/d/e/f/g/h", "w/e/f"}}}) {
        qdt::TempDir dir;
        for (const std::string& f : c.files) dir.file(f, 3);
        std::string held = c.held;
        dir.file(held + "/gate", 1);
        uint64_t outside_held = 0;  // entries not below the held directory, root not counted
        std::set<std::string> all;
        for (const std::string& f : c.files)
            for (size_t at = 0; at != std::string::npos; at = f.find('/', at + 1))
                all.insert(f.substr(0, at ? at : f.size()));
        for (const std::string& e : all) {
            if (!e.empty() && e.rfind(held + "/", 0) != 0) outside_held++;
        }
        Gate gate;
        gate.path = dir / (held + "/gate");
        s_gate.store(&gate);
        int id = start_scan(dir.path(), 2);
        ASSERT_GE(id, 0);
        gate.reached.wait();
        // The other thread reads the whole rest of the tree meanwhile; should
        // it not, this loop never ends and the test's time limit fails it.
        while (qd_scanner_progress(id) < outside_held) usleep(1000);
        EXPECT_EQ(qd_scanner_progress(id), outside_held) << c.held;
        EXPECT_EQ(qd_scanner_get_state(id), QD_SCAN_RUNNING);
        gate.released.count_down();
        EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        s_gate.store(nullptr);
        EXPECT_EQ(qd_scanner_get_result(id)->total_files, c.files.size() + 1);
        disk_free(id);
    }
}

// Over 2000 levels, read in full on default stacks, with one chain alone
// and with siblings that other threads take.
TEST(Walker, DeepTreeIsReadInFullOnDefaultStacks) {
    for (bool on_worker : {false, true}) {
        qdt::TempDir dir;
        std::string top = on_worker ? "w0" : "t";
        if (on_worker)
            for (const char* sibling : {"w1", "w2", "w3"}) dir.mkdir(sibling);  // work for the other threads
        dir.mkdir(top);
        std::string base = dir / top;
        // Every directory's path must stay within 4095 bytes: each level adds "/d".
        int levels = static_cast<int>((4095 - base.size()) / 2);
        ASSERT_GT(levels, 2000) << "temporary directory path too long: " << base;
        make_chain(base, levels);
        int id = disk_scan(dir.path().c_str(), 0, 0);
        ASSERT_GE(id, 0);
        ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        const qd_scan_result* r = qd_scanner_get_result(id);
        int reached = 0;
        const qd_entry* bottom = chain_bottom(r, qdt::find_entry(r, top), &reached);
        EXPECT_EQ(reached, levels);
        EXPECT_EQ(qdt::child_names(r, bottom), std::vector<std::string>{"leaf"});
        EXPECT_EQ(r->total_files, 1u);
        EXPECT_EQ(r->total_dirs, static_cast<uint64_t>(levels + (on_worker ? 4 : 1)));
        EXPECT_EQ(bottom->depth, static_cast<uint8_t>(levels + 1));  // modulo 256
        disk_free(id);
        remove_chain(base, levels);
    }
}

// Every directory is read however long its path: the chain reaches three
// times PATH_MAX, with long names so the relative paths are opened in pieces
// as well as level by level. The largest-files report names the bottom file
// by its whole path.
TEST(Walker, PathsOfAnyLengthAreReadInFull) {
    for (int32_t workers : {1, 2, 16}) {
        qdt::TempDir dir;
        std::string name(200, 'n');
        std::string rel;
        for (int i = 0; i < 70; i++) {
            if (i) rel.push_back('/');
            rel.append(name);
            rel.push_back(static_cast<char>('0' + i % 10));
        }
        ASSERT_GT(rel.size(), 3u * 4096);
        {
            int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(fd, 0);
            for (size_t at = 0; at < rel.size();) {
                size_t end = rel.find('/', at);
                if (end == std::string::npos) end = rel.size();
                std::string part = rel.substr(at, end - at);
                ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
                // A sibling at every level, so threads take levels apart.
                char sibling[32];
                snprintf(sibling, sizeof sibling, "s%zu", at);
                ASSERT_EQ(mkdirat(fd, sibling, 0755), 0);
                int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
                close(fd);
                ASSERT_GE(next, 0);
                fd = next;
                at = end + 1;
            }
            int leaf = openat(fd, "bottom.bin", O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(leaf, 0);
            ASSERT_EQ(write(leaf, "12345", 5), 5);
            close(leaf);
            close(fd);
        }
        int id = start_scan(dir.path(), workers);
        ASSERT_GE(id, 0);
        ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE) << workers;
        const qd_scan_result* r = qd_scanner_get_result(id);
        EXPECT_EQ(r->total_files, 1u) << workers;
        EXPECT_EQ(r->total_dirs, 140u) << workers;
        EXPECT_EQ(r->total_size, 5u) << workers;
        const char* top = disk_get_top(id, 1);
        ASSERT_NE(top, nullptr);
        std::string want = "[{\"path\":\"" + dir.path() + "/" + rel + "/bottom.bin\",\"size\":5}]";
        EXPECT_TRUE(std::string(top) == want) << workers << ": the path is not whole";
        disk_free(id);
        // The fixture removes trees below PATH_MAX only: take the chain down first.
        int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        std::vector<int> fds{fd};
        std::vector<std::string> parts;
        for (size_t at = 0; at < rel.size();) {
            size_t end = rel.find('/', at);
            if (end == std::string::npos) end = rel.size();
            parts.push_back(rel.substr(at, end - at));
            fds.push_back(openat(fds.back(), parts.back().c_str(), O_RDONLY | O_DIRECTORY));
            at = end + 1;
        }
        unlinkat(fds.back(), "bottom.bin", 0);
        for (size_t i = fds.size() - 1; i > 0; i--) {
            close(fds[i]);
            unlinkat(fds[i - 1], parts[i - 1].c_str(), AT_REMOVEDIR);
        }
        close(fds[0]);
    }
}

TEST(Walker, TotalsOfUsrIncludeMatchAnIndependentCount) {
    const std::string root = "/usr/include";
    if (access(root.c_str(), R_OK) != 0) GTEST_SKIP() << "no " << root;
    // Packages may be installed meanwhile: take a scan framed by two equal counts.
    for (int attempt = 0; attempt < 3; attempt++) {
        Count before = count_tree(root);
        int id = disk_scan(root.c_str(), 0, 0);
        ASSERT_GE(id, 0);
        ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        const qd_scan_result* r = qd_scanner_get_result(id);
        Count scanned{r->total_size, r->total_files, r->total_dirs};
        disk_free(id);
        Count after = count_tree(root);
        if (!(before == after)) continue;
        EXPECT_GT(before.files, 0u);
        EXPECT_EQ(scanned.size, before.size);
        EXPECT_EQ(scanned.files, before.files);
        EXPECT_EQ(scanned.dirs, before.dirs);
        return;
    }
    GTEST_SKIP() << root << " kept changing";
}

// ---- Pseudo file systems ----

TEST(Walker, TmpfsRootIsReadInFull) {
    qdt::TempDir dir;
    dir.mkdir("m");
    qdt::Mount tmpfs("qd-test", dir / "m", "tmpfs", 0, "size=4m");
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    dir.file("m/a/b/c/leaf", 12);
    dir.file("m/top", 3);
    ResultPtr r = scan(dir / "m");
    EXPECT_EQ(r->total_size, 15u);
    EXPECT_EQ(r->total_files, 2u);
    EXPECT_EQ(r->total_dirs, 3u);
    ASSERT_NE(qdt::find_entry(r.get(), "a/b/c/leaf"), nullptr);
}

TEST(Walker, TmpfsBelowAnOrdinaryRootIsListedWithoutChildren) {
    qdt::TempDir dir(ordinary_base());
    if (!is_ordinary_fs(dir.path())) GTEST_SKIP() << "no ordinary file system for the root";
    dir.file("plain/f", 5);
    dir.mkdir("m");
    qdt::Mount tmpfs("qd-test", dir / "m", "tmpfs", 0, "size=4m");
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    dir.file("m/sub/hidden", 1000);
    ResultPtr r = scan(dir.path());
    const qd_entry* m = qdt::find_entry(r.get(), "m");
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->is_dir);
    EXPECT_EQ(m->first_child, nullptr);
    EXPECT_EQ(r->total_size, 5u);
    // Without the pseudo test, it is entered.
    ResultPtr all = scan(dir.path(), false, 0, false);
    EXPECT_EQ(all->total_size, 1005u);
}

TEST(Walker, ProcRootListsItsEntriesButNotTheirChildren) {
    if (qdt::fs_type("/proc") != 0x9fa0) GTEST_SKIP() << "no procfs at /proc";
    ResultPtr r = scan("/proc");
    const qd_entry* init = qdt::find_entry(r.get(), "1");
    ASSERT_NE(init, nullptr);
    EXPECT_TRUE(init->is_dir);
    EXPECT_EQ(init->first_child, nullptr);
    const qd_entry* self = qdt::find_entry(r.get(), "self");  // a link, not followed
    ASSERT_NE(self, nullptr);
    EXPECT_TRUE(qd_tree_is_symlink(self));
    EXPECT_EQ(self->first_child, nullptr);
    ASSERT_NE(qdt::find_entry(r.get(), "sys"), nullptr);
    EXPECT_EQ(qdt::find_entry(r.get(), "sys")->first_child, nullptr);
    EXPECT_GT(r->total_files, 0u);  // /proc/meminfo and the like
}

// A scan of / joins child paths as "//proc": no prefix matches them, so
// pseudo file systems are told by their type alone. Two levels suffice.
TEST(Walker, ScanOfSlashSkipsPseudoFileSystemsByType) {
    ResultPtr r = scan("/", false, 2);
    EXPECT_EQ(name_of(r.get(), r->root), "/");
    for (const char* top : {"proc", "sys", "dev", "tmp", "run"}) {
        const qd_entry* e = qdt::find_entry(r.get(), top);
        if (e && qd_is_pseudo_fs_type(qdt::fs_type(std::string("/") + top))) {
            EXPECT_EQ(e->first_child, nullptr) << top;
        }
    }
    ASSERT_NE(qdt::find_entry(r.get(), "proc"), nullptr);
    EXPECT_EQ(qdt::find_entry(r.get(), "proc")->first_child, nullptr);
    ASSERT_NE(qdt::find_entry(r.get(), "usr"), nullptr);
    EXPECT_NE(qdt::find_entry(r.get(), "usr")->first_child, nullptr);
}

TEST(Walker, DriveMountedUnderRunIsReadInFull) {
    qdt::TempDir source(ordinary_base());
    if (!is_ordinary_fs(source.path())) GTEST_SKIP() << "no ordinary file system for the drive";
    source.file("photos/2026/a.jpg", 300);
    source.file("docs/b.txt", 20);
    if (access("/run", W_OK) != 0) GTEST_SKIP() << "/run is not writable";
    qdt::TempDir run("/run");
    run.mkdir("media/user/drive");
    std::string drive = run / "media/user/drive";
    qdt::Mount bind(source.path(), drive, nullptr, MS_BIND);
    if (!bind.ok()) GTEST_SKIP() << "cannot bind-mount here";
    ResultPtr r = scan(drive);
    EXPECT_EQ(r->total_size, 320u);
    EXPECT_EQ(r->total_files, 2u);
    EXPECT_EQ(r->total_dirs, 3u);
    // A tmpfs inside the drive is still not entered.
    source.mkdir("t");
    qdt::Mount tmpfs("qd-test", drive + "/t", "tmpfs", 0, "size=1m");
    if (tmpfs.ok()) {
        run.file("media/user/drive/t/x", 1);
        ResultPtr again = scan(drive);
        const qd_entry* t = qdt::find_entry(again.get(), "t");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->first_child, nullptr);
    }
}

// ---- Symbolic-link loops ----

TEST(Walker, FollowingTwoLinksToTheParentReadsEachDirectoryOnce) {
    qdt::TempDir dir;
    dir.file("root/f", 1);
    dir.file("root/d/g", 10);
    dir.symlink("..", "root/d/up1");
    dir.symlink("..", "root/d/up2");
    dir.symlink(".", "root/d/self");
    dir.symlink("../d", "root/d/back");
    ResultPtr r = scan(dir / "root", true);
    // Every real file once; every looped link a childless directory.
    EXPECT_EQ(r->total_files, 2u);
    EXPECT_EQ(r->total_size, 11u);
    for (const char* link : {"d/up1", "d/up2", "d/self", "d/back"}) {
        const qd_entry* e = qdt::find_entry(r.get(), link);
        ASSERT_NE(e, nullptr) << link;
        EXPECT_TRUE(e->is_dir) << link;
        EXPECT_EQ(e->first_child, nullptr) << link;
    }
    EXPECT_EQ(r->total_dirs, 5u);
}

TEST(Walker, LinkedDirectoriesAreReadOnceAcrossThePool) {
    // Many links to the same few directories, spread over fanned-out
    // subdirectories: each real directory is read once in all.
    qdt::TempDir dir;
    for (int t = 0; t < 3; t++) dir.file("targets/t" + std::to_string(t) + "/file", 100);
    for (int s = 0; s < 6; s++)
        for (int t = 0; t < 3; t++)
            dir.symlink("../../targets/t" + std::to_string(t), "root/s" + std::to_string(s) + "/l" + std::to_string(t));
    ResultPtr r = scan(dir / "root", true);
    EXPECT_EQ(r->total_files, 3u);
    EXPECT_EQ(r->total_size, 300u);
    std::map<std::string, int> read;
    visit(r->root, [&](const qd_entry* e, int) {
        if (e->is_dir && e->first_child && e->parent && e->parent->parent) read[name_of(r.get(), e)]++;
    });
    EXPECT_EQ(read, (std::map<std::string, int>{{"l0", 1}, {"l1", 1}, {"l2", 1}}));
}

TEST(Walker, LoopsWithoutFollowingAreNotEntered) {
    qdt::TempDir dir;
    dir.file("d/g", 10);
    dir.symlink("..", "d/up");
    ResultPtr r = scan(dir.path());
    const qd_entry* up = qdt::find_entry(r.get(), "d/up");
    ASSERT_NE(up, nullptr);
    EXPECT_TRUE(qd_tree_is_symlink(up));
    EXPECT_EQ(up->first_child, nullptr);
    EXPECT_EQ(r->total_files, 1u);
}

// ---- The name store's 4 GiB limit ----

// The name arena below pretends that all but 16 bytes of the first 4 GiB of
// names are taken (its head chunk reports them used; nothing reads them).
// Two short names still fit; later ones fail and their entries stay unnamed
// and unread, rather than taking a wrapped position that names the root.
TEST(Walker, NamesPastFourGiBFailInsteadOfWrapping) {
    qdt::TempDir dir;
    for (const char* sub : {"s1", "s2", "s3", "s4"}) dir.file(std::string(sub) + "/inner", 1);
    scan_slot slot{};
    slot.result = qd_scan_result_create();
    ASSERT_NE(slot.result, nullptr);
    slot.skip_pseudo_fs = true;
    qd_mutex_init(&slot.mutex);
    qd_entry* root = qd_tree_new_entry(slot.result->entry_arena);
    root->is_dir = 1;
    qd_tree_set_name(root, slot.result->name_arena, dir.path().data(), static_cast<int32_t>(dir.path().size()));
    slot.result->root = root;
    qd_arena* names = slot.result->name_arena;
    names->head->capacity = names->head->used = (uint64_t{1} << 32) - 16;

    // Two subtrees were lost: the walk says so.
    walk_options options{};
    options.skip_pseudo_fs = true;
    options.workers = 1;
    walk_sink sink = {slot.result, &slot.mutex, &slot.progress, &slot.cancel, nullptr};
    EXPECT_EQ(qd_walk_tree(&options, &sink, root, dir.path().c_str()), QD_WALK_FAILED);
    qd_tree_accumulate_sizes(root);

    int named = 0, unnamed = 0;
    for (const qd_entry* s = root->first_child; s; s = s->next_sibling) {
        EXPECT_TRUE(s->is_dir);
        std::string name = qd_tree_get_name(s, names);
        if (name.empty()) {
            unnamed++;
            EXPECT_EQ(s->name_offset, 0xFFFFFFFFu);
            EXPECT_EQ(s->first_child, nullptr);  // not entered: its path would name the root
        } else {
            named++;
            EXPECT_NE(name, dir.path());
            // Read, but its file's name no longer fits.
            ASSERT_NE(s->first_child, nullptr);
            EXPECT_STREQ(qd_tree_get_name(s->first_child, names), "");
        }
    }
    EXPECT_EQ(named, 2);
    EXPECT_EQ(unnamed, 2);
    EXPECT_EQ(root->file_count, 2u);
    qd_mutex_destroy(&slot.mutex);
    qd_scan_result_free(slot.result);
}

// Disk usage, marks and the hard-link table, beyond what the library's
// documents show.
namespace {

ResultPtr scan_options(const qd_scan_options& options) {
    ResultPtr r(qd_scanner_scan(&options));
    EXPECT_NE(r, nullptr);
    EXPECT_NE(r ? r->root : nullptr, nullptr);
    return r;
}

uint64_t blocks_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Allocated bytes of everything at or below `root`, links and directories
// included, each name counted (the fixtures below hold no hard links).
uint64_t usage_below(const std::string& root) {
    namespace fs = std::filesystem;
    uint64_t total = blocks_of(root);
    if (!fs::is_directory(fs::symlink_status(root))) return total;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) total += blocks_of(it->path());
    return total;
}

void write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

}  // namespace

TEST(Walker, DiskUsageComesFromTheBlocksOfEveryEntryAndLink) {
    qdt::TempDir dir(ordinary_base());
    dir.file("sparse", uint64_t{64} << 20, true);
    dir.file("one", 1);
    dir.file("blocks", 3 * 4096 + 1);
    dir.mkdir("empty");
    dir.file("sub/inner/leaf", 5000);
    dir.symlink("one", "sub/fast");
    dir.symlink(std::string(300, 'x'), "sub/slow");  // a target this long takes a block of its own
    dir.symlink("sub", "tosub");
    ResultPtr r = scan(dir.path());
    struct Case {
        const char* rel;
        bool dir;
    } cases[] = {{"sparse", false},         {"one", false},      {"blocks", false}, {"empty", true},
                 {"sub/inner/leaf", false}, {"sub/inner", true}, {"sub", true},     {"", true}};
    for (const Case& c : cases) {
        const qd_entry* e = qdt::find_entry(r.get(), c.rel);
        ASSERT_NE(e, nullptr) << c.rel;
        std::string path = c.rel[0] ? dir / c.rel : dir.path();
        EXPECT_EQ(e->disk_usage, c.dir ? usage_below(path) : blocks_of(path)) << c.rel;
        EXPECT_EQ(e->marks, 0) << c.rel;
    }
    EXPECT_LT(qdt::find_entry(r.get(), "sparse")->disk_usage, uint64_t{1} << 20);
    EXPECT_EQ(r->total_disk_usage, usage_below(dir.path()));
    EXPECT_EQ(r->read_errors, 0u);
    // Each link is an entry with its own blocks; the apparent sums leave links out.
    for (const char* link : {"sub/fast", "sub/slow", "tosub"}) {
        const qd_entry* e = qdt::find_entry(r.get(), link);
        ASSERT_NE(e, nullptr) << link;
        EXPECT_EQ(e->marks, QD_MARK_SYMLINK) << link;
        EXPECT_EQ(e->disk_usage, blocks_of(dir / link)) << link;
        EXPECT_EQ(e->file_count, 0u) << link;
    }
    EXPECT_EQ(qdt::find_entry(r.get(), "sub/slow")->size, 300u);
    EXPECT_EQ(r->total_size, (uint64_t{64} << 20) + 1 + 3 * 4096 + 1 + 5000);
}

TEST(Walker, EveryNameOfALinkedFileIsMarkedAndListed) {
    qdt::TempDir dir;
    dir.file("a/data", 1000);
    dir.file("a/single", 10);
    dir.mkdir("b");
    ASSERT_EQ(link((dir / "a/data").c_str(), (dir / "b/again").c_str()), 0);
    ASSERT_EQ(link((dir / "a/data").c_str(), (dir / "a/third").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir / "a/data").c_str(), &st), 0);
    ResultPtr r = scan(dir.path());
    ASSERT_EQ(r->link_count, 3u);
    std::set<const qd_entry*> listed;
    for (uint64_t i = 0; i < r->link_count; i++) {
        EXPECT_EQ(r->links[i].dev, static_cast<uint64_t>(st.st_dev));
        EXPECT_EQ(r->links[i].ino, static_cast<uint64_t>(st.st_ino));
        listed.insert(r->links[i].entry);
    }
    for (const char* rel : {"a/data", "b/again", "a/third"}) {
        const qd_entry* e = qdt::find_entry(r.get(), rel);
        ASSERT_NE(e, nullptr) << rel;
        EXPECT_EQ(e->marks, QD_MARK_HARD_LINK) << rel;
        EXPECT_TRUE(listed.count(e)) << rel;
    }
    EXPECT_EQ(qdt::find_entry(r.get(), "a/single")->marks, 0);
}

// Root reads every directory, so this runs as nobody.
TEST(Walker, DirectoriesThatCannotBeReadAreMarkedWithTheReason) {
    qdt::TempDir dir(ordinary_base());
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    dir.file("root/visible/f", 10);
    dir.file("root/locked/secret", 20);  // enter, not list
    dir.file("root/closed/secret", 20);  // neither
    dir.file("root/listonly/file", 80);  // list, not enter: names without sizes
    dir.mkdir("root/listonly/subdir");
    ASSERT_EQ(chmod((dir / "root/locked").c_str(), 0311), 0);
    ASSERT_EQ(chmod((dir / "root/closed").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir / "root/listonly").c_str(), 0644), 0);
    std::string root = dir / "root";
    uint64_t locked_blocks = blocks_of(dir / "root/locked");
    int status = run_unprivileged([&]() -> int {
        if (access(root.c_str(), R_OK | X_OK) != 0) return 77;
        qd_scan_options options{root.c_str(), 0, false, true};
        qd_scan_result* r = qd_scanner_scan(&options);
        if (!r || !r->root) return 10;
        const struct {
            const char* rel;
            bool marked;
        } cases[] = {{"", false},      {"visible", false}, {"locked", true},
                     {"closed", true}, {"listonly", true}, {"listonly/subdir", true}};
        int code = 20;
        for (const auto& c : cases) {
            const qd_entry* e = qdt::find_entry(r, c.rel);
            if (!e) return code;
            bool marked = (e->marks & QD_MARK_READ_ERROR) != 0;
            if (marked != c.marked) return code + 1;
            if (qd_tree_read_error_of(r, e) != (c.marked ? EACCES : 0)) return code + 2;
            code += 3;
        }
        if (r->read_errors != 4 || r->error_count != 4) return 11;
        // The blocks of a directory that cannot be listed are known and count.
        if (qdt::find_entry(r, "locked")->disk_usage != locked_blocks) return 12;
        if (qdt::find_entry(r, "listonly/file")->disk_usage != 0) return 13;
        qd_scan_result_free(r);
        return 0;
    });
    if (status == 77) GTEST_SKIP() << "cannot run as an unprivileged user here";
    EXPECT_EQ(status, 0) << "10 no result, 11 error count, 12 usage of locked, 13 usage of an unstattable file, "
                            "20 + 3 * case: missing, wrong mark, wrong errno";
}

TEST(Walker, MountsBelowTheRootAreMarkedByWhyTheyWereNotEntered) {
    qdt::TempDir dir(ordinary_base());
    if (!is_ordinary_fs(dir.path())) GTEST_SKIP() << "no ordinary file system for the root";
    dir.file("plain/f", 5000);
    dir.mkdir("m");
    qdt::Mount tmpfs("qd-test", dir / "m", "tmpfs", 0, "size=4m");
    if (!tmpfs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    dir.file("m/sub/hidden", 1000);
    uint64_t plain_usage = usage_below(dir.path()) - usage_below(dir / "m");
    const struct {
        const char* what;
        bool one_fs;
        bool skip_pseudo;
        uint8_t mark;
        bool entered;
    } cases[] = {
        {"one file system", true, true, QD_MARK_OTHER_FS, false},
        {"one file system, pseudo ones entered", true, false, QD_MARK_OTHER_FS, false},
        {"pseudo skipped", false, true, QD_MARK_PSEUDO_FS, false},
        {"everything", false, false, 0, true},
    };
    for (const auto& c : cases) {
        qd_scan_options options{dir.path().c_str(), 0, false, c.skip_pseudo};
        options.one_file_system = c.one_fs;
        ResultPtr r = scan_options(options);
        const qd_entry* m = qdt::find_entry(r.get(), "m");
        ASSERT_NE(m, nullptr) << c.what;
        EXPECT_EQ(m->marks, c.mark | QD_MARK_MOUNT) << c.what;  // a mount point, whether entered or not
        EXPECT_EQ(m->first_child != nullptr, c.entered) << c.what;
        EXPECT_EQ(qdt::find_entry(r.get(), "plain")->marks, 0) << c.what;
        if (!c.entered) {
            EXPECT_EQ(m->disk_usage, 0u) << c.what;
            EXPECT_EQ(r->total_disk_usage, plain_usage) << c.what;
            EXPECT_EQ(r->total_size, 5000u) << c.what;
        } else {
            EXPECT_EQ(r->total_size, 6000u) << c.what;
        }
    }
}

TEST(Walker, ExcludedEntriesAreStoredMarkedAndCountNothing) {
    qdt::TempDir dir(ordinary_base());
    dir.file("src/main.c", 100);
    dir.file("src/main.o", 2000);
    dir.file("src/gen/table.c", 300);
    dir.file("lib/gen/keep.c", 40);
    dir.file("build/out/big", 50000);
    dir.file("cache/blob", 7000);
    dir.file("tagged/blob", 9000);
    write_text(dir / "tagged/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
    dir.symlink("main.c", "src/link.o");  // an excluded link adds no blocks either
    const struct {
        const char* what;
        std::vector<std::string> patterns;
        bool caches;
        std::vector<std::string> excluded;
        uint64_t size;
    } cases[] = {
        {"by name", {"*.o", "build"}, false, {"src/main.o", "build"}, 100 + 300 + 40 + 7000 + 9000 + 44},
        {"by path", {"src/gen"}, false, {"src/gen"}, 100 + 2000 + 40 + 50000 + 7000 + 9000 + 44},
        {"caches", {}, true, {"tagged"}, 100 + 2000 + 300 + 40 + 50000 + 7000},
        {"nothing", {}, false, {}, 100 + 2000 + 300 + 40 + 50000 + 7000 + 9000 + 44},
    };
    for (const auto& c : cases) {
        qd_exclude_list* list = qd_exclude_create();
        ASSERT_NE(list, nullptr);
        for (const std::string& p : c.patterns) ASSERT_TRUE(qd_exclude_add(list, p.c_str()));
        qd_scan_options options{dir.path().c_str(), 0, false, true};
        options.excludes = c.patterns.empty() ? nullptr : list;
        options.exclude_caches = c.caches;
        ResultPtr r = scan_options(options);
        uint64_t usage = usage_below(dir.path());
        for (const std::string& rel : c.excluded) {
            const qd_entry* e = qdt::find_entry(r.get(), rel);
            ASSERT_NE(e, nullptr) << c.what << ": " << rel;
            EXPECT_EQ(e->marks, QD_MARK_EXCLUDED) << c.what << ": " << rel;
            EXPECT_EQ(e->first_child, nullptr) << c.what << ": " << rel;
            usage -= usage_below(dir / rel);
        }
        if (!c.patterns.empty()) usage -= blocks_of(dir / "src/link.o") * (c.patterns[0] == "*.o");
        EXPECT_EQ(r->total_size, c.size) << c.what;
        EXPECT_EQ(r->total_disk_usage, usage) << c.what;
        EXPECT_EQ(qdt::find_entry(r.get(), "lib/gen")->marks, 0) << c.what;
        qd_exclude_free(list);
    }
}

// ---- Handing directories between walks ----

namespace {

// Every entry below `top` as "path size dir", sorted; paths below `top`.
std::multiset<std::string> tree_lines(const qd_scan_result* r, const qd_entry* top) {
    std::multiset<std::string> lines;
    std::function<void(const qd_entry*, const std::string&)> add = [&](const qd_entry* e, const std::string& at) {
        for (const qd_entry* c = e->first_child; c; c = c->next_sibling) {
            std::string path = at + "/" + name_of(r, c);
            lines.insert(path + " " + std::to_string(c->size) + (c->is_dir ? " d" : " f"));
            add(c, path);
        }
    };
    add(top, "");
    return lines;
}

struct Sink {
    qd_scan_result* result = qd_scan_result_create();
    qd_mutex mutex;
    std::atomic<uint64_t> progress{0};
    Sink() { qd_mutex_init(&mutex); }
    ~Sink() {
        qd_mutex_destroy(&mutex);
        qd_scan_result_free(result);
    }
    walk_sink sink() { return {result, &mutex, &progress, nullptr, nullptr}; }
    qd_entry* dir(const char* name) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        e->is_dir = 1;
        qd_tree_set_name(e, result->name_arena, name, static_cast<int32_t>(strlen(name)));
        return e;
    }
};

}  // namespace

// A running walk hands out its queued directories nearest the root first;
// it does not read them, and walks fed with them fill in exactly what a
// whole walk reads. One walking thread is held inside one of the four top
// directories, so the other three are queued.
TEST(Walker, TakenDirectoriesAreLeftUnreadAndFeedAnotherWalk) {
    qdt::TempDir dir;
    for (const char* top : {"a", "b", "c", "d"}) {
        dir.file(std::string(top) + "/gate", 1);
        dir.file(std::string(top) + "/sub/x", 3);
        dir.file(std::string(top) + "/sub/deeper/y", 5);
    }
    walk_options options{};
    options.skip_pseudo_fs = true;
    options.workers = 1;

    Sink whole;
    qd_entry* whole_root = whole.dir(dir.path().c_str());
    walk_sink whole_sink = whole.sink();
    ASSERT_EQ(qd_walk_tree(&options, &whole_sink, whole_root, dir.path().c_str()), QD_WALK_COMPLETE);

    Sink split;
    qd_entry* root = split.dir(dir.path().c_str());
    walk_sink sink = split.sink();
    qd_walk* walk = qd_walk_create(&options, &sink, dir.path().c_str());
    ASSERT_NE(walk, nullptr);
    ASSERT_TRUE(qd_walk_add(walk, root, "", 0));
    Gate gate;
    gate.name = "gate";
    s_gate.store(&gate);
    int32_t outcome = -1;
    std::thread runner([&] { outcome = qd_walk_run(walk); });
    gate.reached.wait();
    // Three top directories wait while the gate holds the fourth: a share
    // is half of them, rounded up, whatever the most asked; the rest can be
    // taken too.
    walk_handoff taken[3];
    ASSERT_EQ(qd_walk_take_half(walk, taken, 8), 2u);
    ASSERT_EQ(qd_walk_take(walk, taken + 2, 8), 1u);
    gate.released.count_down();
    runner.join();
    s_gate.store(nullptr);
    EXPECT_EQ(outcome, QD_WALK_COMPLETE);
    for (const walk_handoff& h : taken) {
        EXPECT_EQ(h.depth, 1);
        EXPECT_EQ(h.dir->parent, root);
        EXPECT_EQ(h.path, name_of(split.result, h.dir));
        EXPECT_EQ(h.dir->first_child, nullptr) << h.path;
        EXPECT_TRUE(qd_walk_add(walk, h.dir, h.path, h.depth));
    }
    // Fed back into the same walk, they are read where they stand.
    EXPECT_EQ(qd_walk_run(walk), QD_WALK_COMPLETE);
    qd_walk_destroy(walk);
    for (walk_handoff& h : taken) free(h.path);
    EXPECT_EQ(tree_lines(split.result, root), tree_lines(whole.result, whole_root));
}

// A directory handed over by path alone: its entry has no parent in the new
// result, its path has several names. A held walk waits for it.
TEST(Walker, HeldWalkReadsADirectoryFedByItsPath) {
    qdt::TempDir dir;
    dir.file("a/b/c/x", 3);
    dir.file("a/b/c/d/y", 5);
    dir.file("a/z", 7);
    walk_options options{};
    options.skip_pseudo_fs = true;
    options.workers = 2;
    Sink rank;
    walk_sink sink = rank.sink();
    qd_walk* walk = qd_walk_create(&options, &sink, dir.path().c_str());
    ASSERT_NE(walk, nullptr);
    qd_walk_hold(walk);
    int32_t outcome = -1;
    std::thread runner([&] { outcome = qd_walk_run(walk); });
    qd_entry* c = rank.dir("c");
    ASSERT_TRUE(qd_walk_add(walk, c, "a/b/c", 3));
    qd_walk_unhold(walk);
    runner.join();
    qd_walk_destroy(walk);
    EXPECT_EQ(outcome, QD_WALK_COMPLETE);
    EXPECT_EQ(tree_lines(rank.result, c), (std::multiset<std::string>{"/x 3 f", "/d 0 d", "/d/y 5 f"}));
    EXPECT_EQ(rank.progress.load(), 3u);
    // Only names below the root are taken: nothing can lead the walk above it.
    Sink other;
    walk_sink other_sink = other.sink();
    qd_walk* out = qd_walk_create(&options, &other_sink, (dir / "a").c_str());
    ASSERT_NE(out, nullptr);
    qd_entry* up = other.dir("up");
    for (const char* bad : {"b/../..", "..", "./b", "b//c", "/a", "b/"})
        EXPECT_FALSE(qd_walk_add(out, up, bad, 2)) << bad;
    EXPECT_EQ(qd_walk_run(out), QD_WALK_COMPLETE);
    qd_walk_destroy(out);
    EXPECT_EQ(up->first_child, nullptr);
}

// Once the walk waits on the disk, a listing's subdirectories are queued
// before its files are examined: while one thread is held on a file of a
// directory, the other reads below that directory's subdirectories too.
TEST(Walker, OnTheDiskSubdirectoriesAreQueuedBeforeFiles) {
    qdt::TempDir dir;
    for (const char* f : {"a/held/in/x", "a/held/in/deeper/y", "a/held/also/z", "a/held/f", "b/c/w"}) dir.file(f, 3);
    dir.file("a/held/gate", 1);
    walk_options options{};
    options.skip_pseudo_fs = true;
    options.workers = 2;
    options.start_on_disk = true;
    Sink split;
    qd_entry* root = split.dir(dir.path().c_str());
    walk_sink sink = split.sink();
    Gate gate;
    gate.path = dir / "a/held/gate";
    s_gate.store(&gate);
    int32_t outcome = -1;
    std::thread runner([&] { outcome = qd_walk_tree(&options, &sink, root, dir.path().c_str()); });
    gate.reached.wait();
    // Linked meanwhile: a, b, b/c, b/c/w, held, and below held's
    // subdirectories x, deeper, y and z (in, also and f are held's own, still
    // to link). Should they not be, this loop never ends and the test's time
    // limit fails it.
    while (split.progress.load() < 9) usleep(1000);
    EXPECT_EQ(split.progress.load(), 9u);
    gate.released.count_down();
    runner.join();
    s_gate.store(nullptr);
    EXPECT_EQ(outcome, QD_WALK_COMPLETE);
    Sink whole;
    qd_entry* whole_root = whole.dir(dir.path().c_str());
    walk_sink whole_sink = whole.sink();
    options.start_on_disk = false;
    options.workers = 1;
    ASSERT_EQ(qd_walk_tree(&options, &whole_sink, whole_root, dir.path().c_str()), QD_WALK_COMPLETE);
    EXPECT_EQ(tree_lines(split.result, root), tree_lines(whole.result, whole_root));
}

// The same tree on any number of threads, from the cache or as on the disk
// (subdirectories first, threads added): wide and deep directories, big
// listings whose stats are shared, hard links, links, an unreadable directory.
TEST(Walker, SameTreeOnAnyThreadsAndOnTheDisk) {
    qdt::TempDir dir;
    auto numbered = [](const char* format, int i, int j = 0) {
        char name[64];
        snprintf(name, sizeof name, format, i, j);
        return std::string(name);
    };
    for (int i = 0; i < 40; i++) {
        for (int j = 0; j < 6; j++) dir.file(numbered("t%d/s%d/f", i, j), 10 + i + j);
        dir.file(numbered("t%d/deep/a/b/c/d/e/leaf", i), 7);
    }
    for (int i = 0; i < 600; i++) dir.file(numbered("big/f%d", i), i);
    for (int i = 0; i < 30; i++) dir.file(numbered("big/sub%d/x", i), 1);
    ASSERT_EQ(link((dir / "big/f1").c_str(), (dir / "t0/hard").c_str()), 0);
    ASSERT_EQ(symlink("../big", (dir / "t1/link").c_str()), 0);
    dir.file("closed/inside", 1);
    ASSERT_EQ(chmod((dir / "closed").c_str(), 0), 0);
    auto lines_of = [&](int32_t workers, int32_t max_workers, bool on_disk) {
        walk_options options{};
        options.skip_pseudo_fs = true;
        options.workers = workers;
        options.max_workers = max_workers;
        options.start_on_disk = on_disk;
        Sink one;
        qd_entry* root = one.dir(dir.path().c_str());
        walk_sink sink = one.sink();
        EXPECT_EQ(qd_walk_tree(&options, &sink, root, dir.path().c_str()), QD_WALK_COMPLETE);
        return tree_lines(one.result, root);
    };
    std::multiset<std::string> expected = lines_of(1, 1, false);
    EXPECT_GT(expected.size(), 1000u);
    struct Case {
        int32_t workers, max_workers;
        bool on_disk;
    };
    for (const Case& c : {Case{2, 2, false}, Case{16, 16, false}, Case{1, 1, true}, Case{2, 2, true}, Case{2, 32, true},
                          Case{16, 64, true}})
        EXPECT_EQ(lines_of(c.workers, c.max_workers, c.on_disk), expected)
            << c.workers << " " << c.max_workers << " " << c.on_disk;
    chmod((dir / "closed").c_str(), 0755);
}
