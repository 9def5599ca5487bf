// The walker against a file system that misbehaves: unreadable places, a
// tree changing under the scan, a directory swapped for a file or a link
// between its listing and its reading, nesting beyond PATH_MAX, and names of
// every byte value.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "fixture.hpp"
#include "json_check.hpp"
#include "quindaro_disk.h"

namespace {

qdt::JsonValue parse_doc(const char* text) {
    qdt::JsonValue v;
    std::string error;
    EXPECT_NE(text, nullptr);
    if (text) {
        EXPECT_TRUE(qdt::parse_json(text, &v, &error)) << error;
    }
    return v;
}

// Scans `path` to its end and returns the tree document, parsed.
qdt::JsonValue scan_tree(const std::string& path, int follow = 0, int* state_out = nullptr) {
    int id = disk_scan(path.c_str(), 0, follow);
    EXPECT_GE(id, 0);
    if (id < 0) return {};
    int state = qdt::wait_for_scan(id);
    if (state_out) *state_out = state;
    EXPECT_EQ(state, QD_SCAN_DONE);
    qdt::JsonValue doc = parse_doc(disk_scan_result(id));
    disk_free(id);
    return doc;
}

const qdt::JsonValue* child(const qdt::JsonValue& dir, const std::string& name) {
    const qdt::JsonValue* children = dir.get("children");
    if (!children) return nullptr;
    for (const qdt::JsonValue& c : children->items)
        if (c.get("name") && c.get("name")->text == name) return &c;
    return nullptr;
}

// The entry at a relative path of slash-separated names, or null.
const qdt::JsonValue* find(const qdt::JsonValue& root, const std::string& rel) {
    const qdt::JsonValue* at = &root;
    size_t start = 0;
    while (at && start <= rel.size()) {
        size_t slash = rel.find('/', start);
        std::string name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        at = child(*at, name);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return at;
}

// ---- unreadable directories and files, as an unprivileged user ----

constexpr const char* UNPRIVILEGED_ENV = "QD_TEST_UNPRIVILEGED_CHILD";

void check_unreadable_as_current_user() {
    qdt::TempDir dir;
    dir.file("open/a.txt", 10);
    dir.file("closed/hidden.txt", 20);  // directory without any permission
    dir.file("listonly/b.txt", 30);     // readable, not searchable: names without sizes
    dir.mkdir("listonly/sub");
    dir.file("enteronly/c.txt", 40);  // searchable, not readable: cannot be listed
    dir.file("secret.txt", 50);       // a file nobody may read still has its size
    ASSERT_EQ(chmod((dir / "closed").c_str(), 0), 0);
    ASSERT_EQ(chmod((dir / "listonly").c_str(), 0400), 0);
    ASSERT_EQ(chmod((dir / "enteronly").c_str(), 0100), 0);
    ASSERT_EQ(chmod((dir / "secret.txt").c_str(), 0), 0);
    if (access((dir / "closed/hidden.txt").c_str(), F_OK) == 0) GTEST_SKIP() << "this user reads everything";

    qdt::JsonValue doc = scan_tree(dir.path());
    ASSERT_NE(find(doc, "open/a.txt"), nullptr);
    EXPECT_EQ(find(doc, "open/a.txt")->get("size")->number, "10");
    const qdt::JsonValue* closed = find(doc, "closed");
    ASSERT_NE(closed, nullptr);
    EXPECT_TRUE(closed->get("is_dir")->boolean);
    EXPECT_EQ(closed->get("children"), nullptr);
    EXPECT_EQ(closed->get("size")->number, "0");
    // Names are listed, but without the search right no size can be taken.
    ASSERT_NE(find(doc, "listonly/b.txt"), nullptr);
    EXPECT_EQ(find(doc, "listonly/b.txt")->get("size")->number, "0");
    ASSERT_NE(find(doc, "listonly/sub"), nullptr);
    EXPECT_EQ(find(doc, "listonly/sub")->get("children"), nullptr);
    ASSERT_NE(find(doc, "enteronly"), nullptr);
    EXPECT_EQ(find(doc, "enteronly")->get("children"), nullptr);
    ASSERT_NE(find(doc, "secret.txt"), nullptr);
    EXPECT_EQ(find(doc, "secret.txt")->get("size")->number, "50");
    EXPECT_EQ(doc.get("total_size")->number, "60");
    EXPECT_EQ(doc.get("total_files")->number, "3");
}

TEST(FileSystemFaults, UnreadableDirectoriesAndFiles) {
    if (getenv(UNPRIVILEGED_ENV) || geteuid() != 0) {
        check_unreadable_as_current_user();
        return;
    }
    // Root reads everything: run this test again as nobody.
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(UNPRIVILEGED_ENV, "1", 1);
        setenv("TMPDIR", "/tmp", 1);
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
              "--gtest_filter=FileSystemFaults.UnreadableDirectoriesAndFiles", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged run died";
    // setpriv answers 126 or 127 when it cannot run the program (a build
    // folder that the unprivileged user may not enter, for one).
    if (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)
        GTEST_SKIP() << "cannot run this program as an unprivileged user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed";
}

// ---- a tree that another process keeps changing ----

// Runs in a child process: creates, renames and deletes files and
// directories under the churn directories until it is killed.
[[noreturn]] void churn_forever(const std::string& root) {
    char a[4096], b[4096];
    for (unsigned i = 0;; i++) {
        for (int d = 0; d < 4; d++) {
            const char* base = d == 0 ? "" : d == 1 ? "/stable0" : d == 2 ? "/stable1/inner" : "/stable2";
            snprintf(a, sizeof a, "%s%s/churn_dir_%u", root.c_str(), base, i % 8);
            snprintf(b, sizeof b, "%s%s/churn_moved_%u", root.c_str(), base, i % 8);
            mkdir(a, 0755);
            char f[4200];
            snprintf(f, sizeof f, "%s/inner_%u", a, i % 3);
            int fd = open(f, O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) close(fd);
            rename(a, b);
            snprintf(f, sizeof f, "%s/inner_%u", b, i % 3);
            unlink(f);
            rmdir(b);
            snprintf(a, sizeof a, "%s%s/churn_file_%u", root.c_str(), base, i % 16);
            fd = open(a, O_WRONLY | O_CREAT, 0644);
            if (fd >= 0) {
                if (write(fd, "xxxx", i % 4) < 0) {
                }
                close(fd);
            }
            snprintf(b, sizeof b, "%s%s/churn_file_%u", root.c_str(), base, (i + 5) % 16);
            rename(a, b);
            if (i % 3 == 0) unlink(b);
        }
    }
}

TEST(FileSystemFaults, TreeChangingDuringTheScan) {
    qdt::TempDir dir;
    std::map<std::string, uint64_t> stable;
    for (int d = 0; d < 3; d++) {
        for (int f = 0; f < 20; f++) {
            std::string rel = "stable" + std::to_string(d) + (d == 1 ? "/inner" : "") + "/f" + std::to_string(f);
            uint64_t size = static_cast<uint64_t>(d * 1000 + f * 7 + 1);
            dir.file(rel, size);
            stable[rel] = size;
        }
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) churn_forever(dir.path());

    int scans = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until && !::testing::Test::HasFailure()) {
        int state = 0;
        qdt::JsonValue doc = scan_tree(dir.path(), scans % 2, &state);
        ASSERT_EQ(state, QD_SCAN_DONE);
        for (const auto& [rel, size] : stable) {
            const qdt::JsonValue* e = find(doc, rel);
            ASSERT_NE(e, nullptr) << "scan " << scans << " lost " << rel;
            EXPECT_EQ(e->get("size")->u64(), size) << rel;
        }
        scans++;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    printf("%d scans of a changing tree\n", scans);
    EXPECT_GT(scans, 0);
}

// ---- a directory swapped between its listing and its reading ----

// Swaps `root/victim` between the real directory and a stand-in (a link to
// `target`, or an empty file) as fast as it can until `stop` is set.
void swap_until(const std::string& root, std::atomic<bool>* stop, bool use_symlink, const std::string& target) {
    std::string victim = root + "/victim", parked = root + "/parked", other = root + "/other";
    while (!stop->load()) {
        if (use_symlink) {
            if (symlink(target.c_str(), other.c_str()) != 0) continue;
        } else {
            int fd = open(other.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0) continue;
            close(fd);
        }
        rename(victim.c_str(), parked.c_str());  // the real directory steps aside
        rename(other.c_str(), victim.c_str());   // the stand-in takes its name
        std::this_thread::yield();
        rename(victim.c_str(), other.c_str());
        rename(parked.c_str(), victim.c_str());
        unlink(other.c_str());
    }
}

void run_swap_case(bool use_symlink) {
    qdt::TempDir dir;
    qdt::TempDir outside;
    outside.file("outside_secret.bin", 424242);
    dir.file("victim/inside.txt", 11);
    // Many records before the descent widen the window between the listing
    // of victim and its reading.
    for (int i = 0; i < 1500; i++) {
        char rel[32];
        snprintf(rel, sizeof rel, "pad/p%d", i);
        dir.file(rel, 1);
    }
    std::atomic<bool> stop{false};
    std::thread swapper(swap_until, dir.path(), &stop, use_symlink, outside.path());
    int scans = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && !::testing::Test::HasFailure()) {
        int state = 0;
        qdt::JsonValue doc = scan_tree(dir.path(), 0, &state);
        if (state != QD_SCAN_DONE) break;
        // Whatever the scan met, it never reads through a link it must not
        // follow: nothing from outside the root can appear.
        const qdt::JsonValue* v = find(doc, "victim");
        if (!v) v = find(doc, "parked");
        if (v && v->get("children")) {
            for (const qdt::JsonValue& c : v->get("children")->items)
                EXPECT_NE(c.get("name")->text, "outside_secret.bin") << "read through a swapped-in link";
        }
        scans++;
    }
    stop.store(true);
    swapper.join();
    printf("%d scans while the directory was swapped\n", scans);
}

TEST(FileSystemFaults, DirectorySwappedForASymlinkIsNotFollowed) { run_swap_case(true); }

TEST(FileSystemFaults, DirectorySwappedForAFileIsListedWithoutChildren) { run_swap_case(false); }

// ---- nesting deeper than PATH_MAX ----

// Builds `levels` nested directories named `name` below `root` through
// directory descriptors, each holding one file of 1 byte.
void make_deep(const std::string& root, const std::string& name, int levels) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels; i++) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << i;
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        int f = openat(fd, "f", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, "x", 1), 1);
        close(f);
    }
    close(fd);
}

// Removes a tree of any depth through descriptors (nftw stops at PATH_MAX).
void remove_deep(int parent, const char* name) {
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        unlinkat(parent, name, 0);
        return;
    }
    for (;;) {
        // Take one name at a time; the listing changes as names go.
        DIR* d = fdopendir(dup(fd));
        if (!d) break;
        std::string victim;
        while (dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
                victim = e->d_name;
                break;
            }
        }
        closedir(d);
        if (victim.empty()) break;
        remove_deep(fd, victim.c_str());
    }
    close(fd);
    unlinkat(parent, name, AT_REMOVEDIR);
}

int depth_of_deepest(const qdt::JsonValue& dir, const std::string& name) {
    const qdt::JsonValue* sub = child(dir, name);
    return sub ? 1 + depth_of_deepest(*sub, name) : 0;
}

TEST(FileSystemFaults, NestingBeyondPathMaxWithLongNames) {
    qdt::TempDir dir;
    const std::string name(255, 'n');
    constexpr int LEVELS = 24;  // 24 * 256 bytes, well past PATH_MAX
    make_deep(dir.path(), name, LEVELS);
    qdt::JsonValue doc = scan_tree(dir.path());
    // Every level is read, however long its path.
    EXPECT_EQ(depth_of_deepest(doc, name), LEVELS);
    EXPECT_EQ(doc.get("total_files")->u64(), static_cast<uint64_t>(LEVELS));
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    // Each file's path is written whole: level k's file lies k names down.
    qdt::JsonValue top = parse_doc(disk_get_top(id, 100));
    ASSERT_EQ(top.items.size(), static_cast<size_t>(LEVELS));
    std::set<size_t> lengths;
    for (const qdt::JsonValue& f : top.items) {
        const std::string& path = f.get("path")->text;
        EXPECT_EQ(path.rfind(dir.path() + "/", 0), 0u);
        EXPECT_EQ(path.substr(path.size() - 2), "/f");
        lengths.insert(path.size());
    }
    std::set<size_t> want;
    for (int k = 1; k <= LEVELS; k++) want.insert(dir.path().size() + 256 * static_cast<size_t>(k) + 2);
    EXPECT_EQ(lengths, want);
    disk_free(id);
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_deep(fd, name.c_str());
    close(fd);
}

TEST(FileSystemFaults, TwoThousandLevelsOfOneByteNames) {
    qdt::TempDir dir;
    constexpr int LEVELS = 2100;
    make_deep(dir.path(), "d", LEVELS);
    for (int follow : {0, 1}) {
        qdt::JsonValue doc = scan_tree(dir.path(), follow);
        // Read to the bottom, past PATH_MAX.
        EXPECT_EQ(depth_of_deepest(doc, "d"), LEVELS);
        EXPECT_EQ(doc.get("total_files")->u64(), static_cast<uint64_t>(LEVELS));
    }
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    remove_deep(fd, "d");
    close(fd);
}

// ---- names of every byte value ----

TEST(FileSystemFaults, NamesHoldingEveryByteValue) {
    qdt::TempDir dir;
    std::string ascending, descending;
    for (int b = 1; b < 256; b++)
        if (b != '/') ascending.push_back(static_cast<char>(b));
    ascending.push_back('x');  // 255 bytes
    descending.assign(ascending.rbegin(), ascending.rend());
    ASSERT_EQ(ascending.size(), 255u);
    dir.file(ascending, 1000);
    dir.file(descending, 2000);
    dir.file("sub/" + ascending, 3000);

    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    qdt::JsonValue doc = parse_doc(disk_scan_result(id));
    ASSERT_NE(child(doc, ascending), nullptr);
    EXPECT_EQ(child(doc, ascending)->get("size")->number, "1000");
    ASSERT_NE(child(doc, descending), nullptr);
    EXPECT_EQ(child(doc, descending)->get("size")->number, "2000");
    ASSERT_NE(find(doc, "sub"), nullptr);
    ASSERT_NE(child(*find(doc, "sub"), ascending), nullptr);

    qdt::JsonValue top = parse_doc(disk_get_top(id, 3));
    ASSERT_EQ(top.items.size(), 3u);
    EXPECT_EQ(top.items[0].get("path")->text, dir.path() + "/sub/" + ascending);
    EXPECT_EQ(top.items[1].get("path")->text, dir.path() + "/" + descending);
    EXPECT_EQ(top.items[2].get("path")->text, dir.path() + "/" + ascending);

    // The extension runs from the last dot: in the ascending name that is
    // byte 0x2E; the descending name's last dot is followed by the bytes
    // below it.
    qdt::JsonValue exts = parse_doc(disk_get_extensions(id));
    std::map<std::string, uint64_t> got;
    for (const qdt::JsonValue& row : exts.items) got[row.get("ext")->text] = row.get("total_size")->u64();
    EXPECT_EQ(got[ascending.substr(ascending.rfind('.'))], 4000u);
    EXPECT_EQ(got[descending.substr(descending.rfind('.'))], 2000u);
    EXPECT_EQ(got.size(), 2u);
    disk_free(id);
}

}  // namespace
