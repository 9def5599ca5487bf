// Moving entries to the trash of their own file system, by the
// freedesktop.org Trash layout: which trash, the info file written first, a
// name that needs escaping, two entries of one name, a restore by the info
// file, and a refusal to copy across devices.
#include "disk/trash.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/tree.hpp"
#include "fixture.hpp"
#include "like_fresh_scan.hpp"

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The Path= line of an info file, unescaped.
std::string info_path(const std::string& info) {
    std::string text = qdt::read_file(info);
    size_t at = text.find("\nPath=");
    if (text.rfind("[Trash Info]\n", 0) != 0 || at == std::string::npos) return "";
    std::string escaped = text.substr(at + 6, text.find('\n', at + 6) - at - 6);
    std::string path;
    for (size_t i = 0; i < escaped.size(); i++) {
        if (escaped[i] == '%' && i + 2 < escaped.size()) {
            path += static_cast<char>(std::stoi(escaped.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += escaped[i];
        }
    }
    return path;
}

qd_entry* entry(qd_scan_result* r, const std::string& rel) { return const_cast<qd_entry*>(qdt::find_entry(r, rel)); }

TEST(Trash, EscapesAsUrls) {
    char out[64];
    ASSERT_TRUE(qd_trash_escape("dir/a b%\xC3\xBC(1)~.txt", out, sizeof out));
    EXPECT_STREQ(out, "dir/a%20b%25%C3%BC(1)~.txt");
    EXPECT_FALSE(qd_trash_escape("a b", out, 5));
}

// On a file system of its own, the trash is in its top directory: .Trash/$uid
// when .Trash is a sticky directory, else .Trash-$uid (also when .Trash is a
// link). Two entries of one name both go, and each comes back by its info.
TEST(Trash, TopdirTrashOfTheEntrysFileSystem) {
    qdt::TempDir base;
    base.mkdir("mnt");
    base.mkdir("home");
    qdt::Mount m("qd-trash", base / "mnt", "tmpfs", 0, "size=8m");
    if (!m.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string uid = std::to_string(geteuid());
    std::string home_trash = base / "home/Trash";
    qd_trash_place place = {home_trash.c_str(), static_cast<uint32_t>(geteuid())};
    struct Case {
        const char* name;
        const char* shared;  // "sticky", "link" or nothing
        std::string trash;
    };
    for (const Case& c : {Case{"no .Trash", nullptr, ".Trash-" + uid}, Case{"sticky .Trash", "sticky", ".Trash/" + uid},
                          Case{".Trash a link", "link", ".Trash-" + uid}}) {
        SCOPED_TRACE(c.name);
        std::string top = base / "mnt";
        ASSERT_EQ(system(("rm -rf '" + top + "'/* '" + top + "'/.Trash*").c_str()), 0);
        qdt::TempDir tree(top);
        tree.file("x/same", 100);
        tree.file("y/same", 200);
        tree.file("a b%\xC3\xBC.txt", 300);
        if (c.shared && std::string(c.shared) == "sticky") {
            ASSERT_EQ(mkdir((top + "/.Trash").c_str(), 01777), 0);
            ASSERT_EQ(chmod((top + "/.Trash").c_str(), 01777), 0);
        } else if (c.shared) {
            ASSERT_EQ(mkdir((top + "/elsewhere").c_str(), 01777), 0);
            ASSERT_EQ(chmod((top + "/elsewhere").c_str(), 01777), 0);
            ASSERT_EQ(symlink((top + "/elsewhere").c_str(), (top + "/.Trash").c_str()), 0);
        }
        qd_scan_result* r = qdt::scan(tree.path());
        ASSERT_NE(r, nullptr);
        qd_entry* list[] = {entry(r, "x/same"), entry(r, "y/same"), entry(r, "a b%\xC3\xBC.txt")};
        qd_trash_report report;
        EXPECT_TRUE(qd_trash_entries(r, list, 3, &place, &report));
        EXPECT_EQ(report.moved, 3u);
        std::string trash = top + "/" + c.trash;
        EXPECT_EQ(std::string(report.trash), trash);
        EXPECT_FALSE(exists(tree / "x/same"));
        EXPECT_EQ(qdt::read_file(trash + "/files/same").size(), 100u);
        EXPECT_EQ(qdt::read_file(trash + "/files/same.2").size(), 200u);
        std::string rel = tree.path().substr(top.size() + 1);
        EXPECT_EQ(info_path(trash + "/info/same.trashinfo"), rel + "/x/same");
        EXPECT_EQ(info_path(trash + "/info/same.2.trashinfo"), rel + "/y/same");
        std::string text = qdt::read_file(trash + "/info/a b%\xC3\xBC.txt.trashinfo");
        EXPECT_NE(text.find("Path=" + rel + "/a%20b%25%C3%BC.txt\nDeletionDate="), std::string::npos) << text;
        EXPECT_FALSE(exists(home_trash)) << "a home trash on another device is not made";
        // The tree no longer holds what went; nothing was freed yet.
        qdt::expect_like_fresh_scan(r, tree.path(), "after trashing");
        // A restore by the info file puts the entry back where it was.
        std::string back = top + "/" + info_path(trash + "/info/same.2.trashinfo");
        ASSERT_EQ(rename((trash + "/files/same.2").c_str(), back.c_str()), 0);
        ASSERT_EQ(unlink((trash + "/info/same.2.trashinfo").c_str()), 0);
        EXPECT_EQ(qdt::read_file(tree / "y/same").size(), 200u);
        qd_scan_result_free(r);
    }
}

// On the home's file system the home trash takes the entry, with its
// absolute path; where the entry's file system has no trash to be had, the
// home trash on another device is refused: nothing is copied.
TEST(Trash, HomeTrashOrNothingAcrossDevices) {
    qdt::TempDir base;
    base.file("tree/dir/f.bin", 1000);
    std::string home_trash = base / "home/Trash";
    qd_trash_place place = {home_trash.c_str(), static_cast<uint32_t>(geteuid())};
    qd_scan_result* r = qdt::scan(base / "tree");
    ASSERT_NE(r, nullptr);
    qd_entry* dir = entry(r, "dir");
    qd_trash_report report;
    EXPECT_TRUE(qd_trash_entries(r, &dir, 1, &place, &report));
    EXPECT_EQ(std::string(report.trash), home_trash);
    EXPECT_EQ(qdt::read_file(home_trash + "/files/dir/f.bin").size(), 1000u);
    EXPECT_EQ(info_path(home_trash + "/info/dir.trashinfo"), base / "tree/dir");
    EXPECT_EQ(qdt::find_entry(r, "dir"), nullptr);
    qd_scan_result_free(r);

    base.mkdir("mnt");
    qdt::Mount m("qd-trash", base / "mnt", "tmpfs", 0, "size=8m");
    if (!m.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    std::string top = base / "mnt";
    qdt::TempDir other(top);
    other.file("g.bin", 500);
    // Neither .Trash nor .Trash-$uid can be had on the tmpfs.
    ASSERT_EQ(system(("touch '" + top + "/.Trash-" + std::to_string(geteuid()) + "'").c_str()), 0);
    r = qdt::scan(other.path());
    ASSERT_NE(r, nullptr);
    qd_entry* g = entry(r, "g.bin");
    EXPECT_FALSE(qd_trash_entries(r, &g, 1, &place, &report));
    EXPECT_EQ(report.first_error, EXDEV);
    EXPECT_EQ(report.moved, 0u);
    EXPECT_TRUE(exists(other / "g.bin"));
    EXPECT_NE(qdt::find_entry(r, "g.bin"), nullptr);
    EXPECT_FALSE(exists(home_trash + "/files/g.bin"));
    qd_scan_result_free(r);
}

}  // namespace
