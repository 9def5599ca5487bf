// Deleting entries of a scanned tree from a real directory, and putting a
// fresh scan of a folder in place of its subtree.
#include "disk/remove.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disk/refresh.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "engine/tree.hpp"
#include "engine/usage.hpp"
#include "fixture.hpp"
#include "like_fresh_scan.hpp"

namespace {

qd_scan_result* scan(const std::string& path) {
    qd_scan_options options{path.c_str(), 0, false, true};
    return qd_scanner_scan(&options);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

struct Totals {
    uint64_t size, usage, files, dirs;
    bool operator==(const Totals&) const = default;
};

Totals totals_of(const qd_scan_result* r) {
    return {r->total_size, r->total_disk_usage, r->total_files, r->total_dirs};
}

Totals entry_totals(const qd_entry* e) { return {e->size, e->disk_usage, e->file_count, e->dir_count}; }

// A directory with files, a subdirectory and a symbolic link to a directory
// outside: deleted whole, the outside untouched, the sums above brought down
// by exactly what went.
TEST(Remove, DirectoryWithLinkOutside) {
    qdt::TempDir dir, outside;
    outside.file("keep/precious.bin", 7000);
    dir.file("victim/a.bin", 3000);
    dir.file("victim/inner/b.bin", 2000);
    dir.symlink(outside / "keep", "victim/link");
    dir.file("stays.txt", 100);
    qd_scan_result* r = scan(dir.path());
    ASSERT_NE(r, nullptr);
    Totals before = totals_of(r);
    qd_entry* victim = const_cast<qd_entry*>(qdt::find_entry(r, "victim"));
    ASSERT_NE(victim, nullptr);
    Totals gone = entry_totals(victim);
    qd_remove_report report;
    EXPECT_TRUE(qd_remove_entry(r, victim, &report));
    EXPECT_EQ(report.removed, 5u);  // a.bin, b.bin, inner, the link itself, victim
    EXPECT_EQ(report.failed, 0u);
    EXPECT_EQ(report.first_error, 0);
    EXPECT_FALSE(exists(dir / "victim"));
    EXPECT_TRUE(exists(outside / "keep/precious.bin"));
    EXPECT_TRUE(exists(dir / "stays.txt"));
    EXPECT_EQ(qdt::find_entry(r, "victim"), nullptr);
    Totals after = totals_of(r);
    EXPECT_EQ(after.size, before.size - gone.size);
    EXPECT_EQ(after.usage, before.usage - gone.usage);
    EXPECT_EQ(after.files, before.files - gone.files);
    EXPECT_EQ(after.dirs, before.dirs - gone.dirs - 1);
    EXPECT_EQ(after, entry_totals(r->root));
    // The tree now matches a fresh scan of what is left.
    qd_scan_result* fresh = scan(dir.path());
    EXPECT_EQ(totals_of(fresh), after);
    qd_scan_result_free(fresh);
    qd_scan_result_free(r);
}

TEST(Remove, FilesRootAndVanishedEntries) {
    qdt::TempDir dir;
    dir.file("a.txt", 10);
    dir.file("sub/b.txt", 20);
    dir.file("sub/c.txt", 30);
    qd_scan_result* r = scan(dir.path());
    ASSERT_NE(r, nullptr);
    qd_remove_report report;
    EXPECT_FALSE(qd_remove_entry(r, r->root, &report));
    EXPECT_EQ(report.first_error, EPERM);
    EXPECT_TRUE(exists(dir.path()));

    qd_entry* b = const_cast<qd_entry*>(qdt::find_entry(r, "sub/b.txt"));
    EXPECT_TRUE(qd_remove_entry(r, b, &report));
    EXPECT_FALSE(exists(dir / "sub/b.txt"));
    EXPECT_EQ(qdt::find_entry(r, "sub")->size, 30u);
    EXPECT_EQ(r->total_size, 40u);
    // Gone from the disk meanwhile: it leaves the tree all the same.
    ASSERT_EQ(unlink((dir / "sub/c.txt").c_str()), 0);
    qd_entry* c = const_cast<qd_entry*>(qdt::find_entry(r, "sub/c.txt"));
    EXPECT_TRUE(qd_remove_entry(r, c, &report));
    EXPECT_EQ(r->total_size, 10u);
    EXPECT_EQ(r->total_files, 1u);
    // A name the scan never saw goes with its directory, as with rm -r.
    dir.file("sub/new.txt", 5);
    qd_entry* sub = const_cast<qd_entry*>(qdt::find_entry(r, "sub"));
    EXPECT_TRUE(qd_remove_entry(r, sub, &report));
    EXPECT_EQ(report.removed, 2u);
    EXPECT_FALSE(exists(dir / "sub"));
    EXPECT_EQ(qdt::find_entry(r, "sub"), nullptr);
    EXPECT_EQ(r->total_dirs, 0u);
    qd_scan_result_free(r);
}

// A read-only subdirectory (as an unprivileged user): everything else goes,
// the failure is reported, and the tree keeps what is left with its sizes.
TEST(Remove, PartialDeleteKeepsWhatIsLeft) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to nobody";
    qdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    dir.file("top/free1.bin", 100);
    dir.file("top/free2.bin", 200);
    dir.file("top/locked/held.bin", 400);
    dir.file("top/locked/held2.bin", 800);
    for (const char* p :
         {"", "top", "top/free1.bin", "top/free2.bin", "top/locked", "top/locked/held.bin", "top/locked/held2.bin"})
        ASSERT_EQ(chown((dir / p).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod((dir / "top/locked").c_str(), 0555), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports in one line; gtest stays in the parent.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        qd_scan_result* r = scan(dir.path());
        qd_entry* top = r ? const_cast<qd_entry*>(qdt::find_entry(r, "top")) : nullptr;
        if (!top) _exit(4);
        qd_remove_report report;
        bool ok = qd_remove_entry(r, top, &report);
        const qd_entry* left = qdt::find_entry(r, "top");
        const qd_entry* locked = qdt::find_entry(r, "top/locked");
        char line[256];
        int n = snprintf(line, sizeof line, "%d %lu %lu %d %s %lu %lu %lu %lu %zu", ok ? 1 : 0, report.removed,
                         report.failed, report.first_error,
                         report.first_failed ? qd_tree_get_name(report.first_failed, r->name_arena) : "-",
                         left ? left->size : 0ul, locked ? locked->size : 0ul, r->total_size, r->total_files,
                         left ? qdt::child_names(r, left).size() : 99);
        if (write(fds[1], line, static_cast<size_t>(n)) != n) _exit(5);
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(qdt::wait_status(pid), 0);
    // Two files deleted; both held files failed (EACCES), the first named;
    // top and locked stay, holding 1200 bytes; top lists only locked.
    EXPECT_TRUE(got == "0 2 2 13 held.bin 1200 1200 1200 2 1" || got == "0 2 2 13 held2.bin 1200 1200 1200 2 1") << got;
    EXPECT_FALSE(exists(dir / "top/free1.bin"));
    EXPECT_TRUE(exists(dir / "top/locked/held.bin"));
    chmod((dir / "top/locked").c_str(), 0755);
}

// A file system mounted inside the entry is not entered: its directory stays
// with what it holds.
TEST(Remove, StaysOnTheEntrysDevice) {
    qdt::TempDir dir;
    dir.file("victim/a.bin", 10);
    dir.mkdir("victim/mnt");
    qdt::Mount m("tmpfs", dir / "victim/mnt", "tmpfs", 0);
    if (!m.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    dir.file("victim/mnt/other.bin", 10);
    qd_scan_result* r = scan(dir.path());
    ASSERT_NE(r, nullptr);
    qd_remove_report report;
    EXPECT_FALSE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "victim")), &report));
    EXPECT_EQ(report.kept_mounts, 1u);
    EXPECT_EQ(report.first_kept, qdt::find_entry(r, "victim/mnt"));
    EXPECT_EQ(report.failed, 0u);  // victim stays only for the mount inside it
    EXPECT_TRUE(exists(dir / "victim/mnt/other.bin"));
    EXPECT_FALSE(exists(dir / "victim/a.bin"));
    EXPECT_NE(qdt::find_entry(r, "victim/mnt"), nullptr);
    EXPECT_EQ(qdt::find_entry(r, "victim/a.bin"), nullptr);
    qd_scan_result_free(r);
}

// Files added and removed outside after the scan: the folder's fresh scan
// grafted in gives the same totals as a fresh scan of everything.
TEST(Graft, RescanOfAFolderMatchesAFreshScan) {
    qdt::TempDir dir;
    dir.file("keep.bin", 1000);
    dir.file("work/old.bin", 500);
    dir.file("work/deep/x.bin", 300);
    dir.file("other/y.bin", 50);
    qd_scan_result* r = scan(dir.path());
    ASSERT_NE(r, nullptr);
    dir.file("work/new1.bin", 4000);
    dir.file("work/deep/new2.bin", 6000);
    dir.file("work/added/z.bin", 70);
    ASSERT_EQ(unlink((dir / "work/old.bin").c_str()), 0);
    qd_entry* work = const_cast<qd_entry*>(qdt::find_entry(r, "work"));
    qd_scan_result* part = scan(dir / "work");
    ASSERT_NE(part, nullptr);
    ASSERT_TRUE(qd_graft_subtree(r, work, part));
    qd_scan_result_free(part);
    qd_scan_result* fresh = scan(dir.path());
    EXPECT_EQ(totals_of(r), totals_of(fresh));
    EXPECT_EQ(totals_of(r), entry_totals(r->root));
    EXPECT_EQ(entry_totals(work), entry_totals(qdt::find_entry(fresh, "work")));
    EXPECT_EQ(qdt::find_entry(r, "work/old.bin"), nullptr);
    ASSERT_NE(qdt::find_entry(r, "work/deep/new2.bin"), nullptr);
    EXPECT_EQ(qdt::find_entry(r, "work/deep/new2.bin")->size, 6000u);
    EXPECT_EQ(qdt::find_entry(r, "work/added/z.bin")->parent->parent, work);
    EXPECT_EQ(qdt::find_entry(r, "work/deep")->depth, 2);
    char path[512];
    EXPECT_EQ(std::string(qd_tree_get_path(qdt::find_entry(r, "work/added/z.bin"), r->name_arena, path, sizeof path)),
              dir.path() + "/work/added/z.bin");
    qd_scan_result_free(fresh);
    qd_scan_result_free(r);
}

}  // namespace

namespace {

// Two names of one inode in two directories: deleting one frees nothing
// above both (the root keeps the blocks and its apparent size), only the
// directory that held it; deleting the second frees the space.
TEST(Remove, HardLinkFreesSpaceWithItsLastName) {
    qdt::TempDir dir;
    dir.file("a/x.bin", 100000);
    dir.mkdir("b");
    ASSERT_EQ(link((dir / "a/x.bin").c_str(), (dir / "b/y.bin").c_str()), 0);
    dir.file("c.txt", 10);
    qd_scan_result* r = scan(dir.path());
    ASSERT_NE(r, nullptr);
    uint64_t usage = r->total_disk_usage, apparent = qd_usage_size(r, r->root, QD_MEASURE_APPARENT);
    const qd_entry* x = qdt::find_entry(r, "a/x.bin");
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(x->marks & QD_MARK_HARD_LINK);
    uint64_t blocks = x->disk_usage;
    ASSERT_GT(blocks, 0u);
    qd_remove_report report;
    ASSERT_TRUE(qd_remove_entry(r, const_cast<qd_entry*>(x), &report));
    EXPECT_EQ(r->total_disk_usage, usage);
    EXPECT_EQ(qd_usage_size(r, r->root, QD_MEASURE_APPARENT), apparent);
    EXPECT_EQ(qdt::find_entry(r, "a")->size, 0u);
    EXPECT_LT(qdt::find_entry(r, "a")->disk_usage, blocks);
    ASSERT_TRUE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "b/y.bin")), &report));
    EXPECT_EQ(r->total_disk_usage, usage - blocks);
    EXPECT_EQ(qd_usage_size(r, r->root, QD_MEASURE_APPARENT), apparent - 100000);
    qd_scan_result* fresh = scan(dir.path());
    EXPECT_EQ(totals_of(fresh), totals_of(r));
    qd_scan_result_free(fresh);
    qd_scan_result_free(r);
}

}  // namespace

namespace {

// A tree deeper than the descriptors a process may hold: the delete keeps
// only the deepest directories open and still removes everything.
TEST(Remove, DeeperThanTheDescriptorLimit) {
    qdt::TempDir dir;
    std::string rel = "deep";
    for (int i = 0; i < 300; i++) rel += "/d";
    dir.file(rel + "/leaf.bin", 10);
    dir.file("deep/d/side.bin", 20);
    qd_scan_result* r = scan(dir.path());
    ASSERT_NE(r, nullptr);
    ASSERT_NE(qdt::find_entry(r, rel + "/leaf.bin"), nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim = {64, 64};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(3);
        qd_remove_report report;
        bool ok = qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "deep")), &report);
        _exit(ok && report.removed == 303 && r->total_files == 0 && r->total_dirs == 0 ? 0 : 1);
    }
    EXPECT_EQ(qdt::wait_status(pid), 0);
    EXPECT_FALSE(exists(dir / "deep"));
    qd_scan_result_free(r);
}

}  // namespace

namespace {

// Deletes with hard links inside and outside what goes: after each, every
// directory shows what a fresh scan shows, in both measures.
TEST(Remove, HardLinksMatchAFreshScanAfterEachDelete) {
    struct Case {
        const char* name;
        std::vector<const char*> deletes;
    };
    const Case cases[] = {
        {"one name of three, then a folder holding two", {"top/a/y", "top/b"}},
        {"the folder holding every name but one, then the last", {"top", "c/w"}},
        {"a folder whose names are all inside it", {"top/a/deep"}},
        {"a file with no other name, then its folder", {"c/plain", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qdt::TempDir dir;
        dir.file("top/a/plain", 300);
        dir.file("top/a/x", 12000);
        ASSERT_EQ(link((dir / "top/a/x").c_str(), (dir / "top/a/y").c_str()), 0);
        dir.mkdir("top/b");
        ASSERT_EQ(link((dir / "top/a/x").c_str(), (dir / "top/b/z").c_str()), 0);
        dir.file("c/plain", 700);
        ASSERT_EQ(link((dir / "top/a/x").c_str(), (dir / "c/w").c_str()), 0);
        dir.file("top/a/deep/p", 5000);
        ASSERT_EQ(link((dir / "top/a/deep/p").c_str(), (dir / "top/a/deep/q").c_str()), 0);
        qd_scan_result* r = scan(dir.path());
        ASSERT_NE(r, nullptr);
        for (const char* rel : c.deletes) {
            qd_entry* e = const_cast<qd_entry*>(qdt::find_entry(r, rel));
            ASSERT_NE(e, nullptr) << rel;
            uint64_t before = r->total_disk_usage;
            qd_remove_report report;
            EXPECT_TRUE(qd_remove_entry(r, e, &report)) << rel;
            EXPECT_FALSE(exists(dir / rel));
            qdt::expect_like_fresh_scan(r, dir.path(), rel);
            EXPECT_LE(r->total_disk_usage, before);
        }
        qd_scan_result_free(r);
    }
}

}  // namespace

namespace {

void swap_for_link(const std::string& path, const std::string& moved, const std::string& target) {
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0) << path;
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// The scanned root's path is swapped for a link to a victim after the scan:
// the delete acts on the directory that was scanned, never on the victim.
TEST(RemoveRace, RootPathSwappedForALink) {
    qdt::TempDir base;
    base.file("tree/other/f.bin", 1000);
    base.file("victim/other/f.bin", 1000);
    qd_scan_result* r = scan(base / "tree");
    ASSERT_NE(r, nullptr);
    swap_for_link(base / "tree", base / "tree.moved", base / "victim");
    qd_remove_report report;
    EXPECT_TRUE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "other")), &report));
    EXPECT_TRUE(exists(base / "victim/other/f.bin"));
    EXPECT_FALSE(exists(base / "tree.moved/other"));
    qd_scan_result_free(r);
}

// A component of the root's path swapped: the same.
TEST(RemoveRace, ComponentOfTheRootPathSwapped) {
    qdt::TempDir base;
    base.file("tree/sub/other/f.bin", 1000);
    base.file("victim/sub/other/f.bin", 1000);
    qd_scan_result* r = scan(base / "tree/sub");
    ASSERT_NE(r, nullptr);
    swap_for_link(base / "tree", base / "tree.moved", base / "victim");
    qd_remove_report report;
    EXPECT_TRUE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "other")), &report));
    EXPECT_TRUE(exists(base / "victim/sub/other/f.bin"));
    EXPECT_FALSE(exists(base / "tree.moved/sub/other"));
    qd_scan_result_free(r);
}

// A directory inside the tree swapped for a link, or for another directory:
// the delete refuses, naming it, and nothing is removed.
TEST(RemoveRace, DirectoryInsideSwappedIsRefused) {
    qdt::TempDir base;
    base.file("tree/a/x.bin", 1000);
    base.file("tree/b/x.bin", 1000);
    base.file("victim/x.bin", 1000);
    qd_scan_result* r = scan(base / "tree");
    ASSERT_NE(r, nullptr);
    const qd_entry* a = qdt::find_entry(r, "a");
    const qd_entry* b = qdt::find_entry(r, "b");
    swap_for_link(base / "tree/a", base / "a.moved", base / "victim");
    ASSERT_EQ(rename((base / "tree/b").c_str(), (base / "b.moved").c_str()), 0);
    base.file("tree/b/x.bin", 5);  // another directory of the same name
    struct Case {
        const char* entry;
        const qd_entry* refused_at;
        std::string kept;
    };
    for (const Case& c : {Case{"a/x.bin", a, base / "victim/x.bin"}, Case{"b/x.bin", b, base / "tree/b/x.bin"},
                          Case{"a", a, base / "victim/x.bin"}, Case{"b", b, base / "tree/b/x.bin"}}) {
        qd_remove_report report;
        EXPECT_FALSE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, c.entry)), &report)) << c.entry;
        EXPECT_TRUE(report.changed) << c.entry;
        EXPECT_EQ(report.first_failed, c.refused_at) << c.entry;
        EXPECT_EQ(report.removed, 0u) << c.entry;
        EXPECT_TRUE(exists(c.kept)) << c.entry;
    }
    EXPECT_TRUE(exists(base / "a.moved/x.bin"));
    EXPECT_TRUE(exists(base / "b.moved/x.bin"));
    EXPECT_NE(qdt::find_entry(r, "a/x.bin"), nullptr);
    qd_scan_result_free(r);
}

// A bind mount inside the tree (same file system, same device): the delete
// never enters it, whether it is the entry or lies below it, and says so.
TEST(RemoveRace, BindMountIsKept) {
    qdt::TempDir base;
    base.file("victim/precious.bin", 1000);
    base.file("tree/top/plain.bin", 10);
    base.mkdir("tree/top/bm");
    base.mkdir("tree/bm2");
    qdt::Mount m1(base / "victim", base / "tree/top/bm", nullptr, MS_BIND);
    qdt::Mount m2(base / "victim", base / "tree/bm2", nullptr, MS_BIND);
    if (!m1.ok() || !m2.ok()) GTEST_SKIP() << "cannot bind-mount here";
    qd_scan_result* r = scan(base / "tree");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(qdt::find_entry(r, "top/bm")->marks & QD_MARK_MOUNT);
    qd_remove_report report;
    EXPECT_FALSE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "bm2")), &report));
    EXPECT_EQ(report.kept_mounts, 1u);
    EXPECT_EQ(report.removed, 0u);
    EXPECT_FALSE(qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "top")), &report));
    EXPECT_EQ(report.kept_mounts, 1u);
    EXPECT_EQ(report.first_kept, qdt::find_entry(r, "top/bm"));
    EXPECT_EQ(report.failed, 0u);
    EXPECT_TRUE(exists(base / "victim/precious.bin"));
    EXPECT_FALSE(exists(base / "tree/top/plain.bin"));
    qd_scan_result_free(r);
}

}  // namespace

namespace {

// Bytes that du counts below `path` (each inode once).
uint64_t du_bytes(const std::string& path) {
    std::string command = "du -s -B1 '" + path + "'";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return 0;
    unsigned long long bytes = 0;
    if (fscanf(p, "%llu", &bytes) != 1) bytes = 0;
    pclose(p);
    return bytes;
}

// Marked entries deleted in one batch, with hard links inside and outside
// the marks: the freed figure the question names, and the one the delete
// measures, are what du sees go.
TEST(RemoveBatch, FreedIsExactWithHardLinks) {
    struct Case {
        const char* name;
        std::vector<const char*> marks;
        bool stays;  // some linked bytes stay for names outside the marks
    };
    const Case cases[] = {
        {"both names of an inode marked apart", {"a/x.bin", "b/y.bin"}, false},
        {"one name marked, the other unmarked in the scan", {"a/x.bin"}, true},
        {"a folder whose file has a name outside the scan", {"c"}, true},
        {"folders holding every name, one inside another", {"a", "b", "a/x.bin", "d"}, false},
        {"everything in the scan", {"a", "b", "c", "d", "plain.bin"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qdt::TempDir base;
        base.file("tree/a/x.bin", 40000);
        base.mkdir("tree/b");
        ASSERT_EQ(link((base / "tree/a/x.bin").c_str(), (base / "tree/b/y.bin").c_str()), 0);
        base.file("tree/c/z.bin", 24000);
        base.mkdir("outside");
        ASSERT_EQ(link((base / "tree/c/z.bin").c_str(), (base / "outside/w.bin").c_str()), 0);
        base.file("tree/c/plain.bin", 9000);
        base.file("tree/d/deep/p.bin", 7000);
        base.file("tree/plain.bin", 3000);
        qd_scan_result* r = scan(base / "tree");
        ASSERT_NE(r, nullptr);
        std::vector<qd_entry*> marked;
        for (const char* m : c.marks) marked.push_back(const_cast<qd_entry*>(qdt::find_entry(r, m)));
        qd_remove_plan plan;
        qd_remove_plan_entries(r, marked.data(), marked.size(), 0, &plan);
        EXPECT_EQ(plan.stays > 0, c.stays);
        EXPECT_FALSE(plan.unread);
        uint64_t before = du_bytes(base.path());
        qd_remove_report report;
        EXPECT_TRUE(qd_remove_entries(r, marked.data(), marked.size(), &report));
        uint64_t after = du_bytes(base.path());
        EXPECT_EQ(plan.freed, before - after);
        EXPECT_EQ(report.freed, before - after);
        qdt::expect_like_fresh_scan(r, base / "tree", "after the batch");
        qd_scan_result_free(r);
    }
}

// The question's facts for what the tree cannot show: a directory whose
// contents were not read, a followed link, a mount point inside.
TEST(RemovePlan, TellsWhatTheTreeCannotShow) {
    qdt::TempDir base;
    base.file("tree/deep/far/f.bin", 5000);
    base.file("target/t.bin", 8000);
    ASSERT_EQ(symlink((base / "target").c_str(), (base / "tree/link").c_str()), 0);
    std::string root = base / "tree";
    qd_scan_options options{root.c_str(), 2, true, true};  // two levels read, links followed
    qd_scan_result* r = qd_scanner_scan(&options);
    ASSERT_NE(r, nullptr);
    qd_entry* deep = const_cast<qd_entry*>(qdt::find_entry(r, "deep"));
    qd_entry* link = const_cast<qd_entry*>(qdt::find_entry(r, "link"));
    ASSERT_TRUE(deep && link);
    qd_remove_plan plan;
    qd_remove_plan_entries(r, &deep, 1, 2, &plan);
    EXPECT_TRUE(plan.unread);  // deep/far was listed, not read
    EXPECT_FALSE(plan.link);
    qd_remove_plan_entries(r, &link, 1, 2, &plan);
    EXPECT_TRUE(plan.link);
    struct stat st;
    ASSERT_EQ(lstat((base / "tree/link").c_str(), &st), 0);
    EXPECT_EQ(plan.freed, static_cast<uint64_t>(st.st_blocks) * 512);
    // The delete goes as planned: the link only, all of the unread folder.
    qd_remove_report report;
    EXPECT_TRUE(qd_remove_entry(r, link, &report));
    EXPECT_TRUE(exists(base / "target/t.bin"));
    EXPECT_TRUE(qd_remove_entry(r, deep, &report));
    EXPECT_FALSE(exists(base / "tree/deep"));
    EXPECT_EQ(report.removed, 3u);
    qd_scan_result_free(r);
}

}  // namespace
