// A home-like tree shared by the tests that hold every view against du and
// ncdu: notes, pictures and a backup sharing one picture's inode, a sparse
// image, an empty folder, and symbolic links of every kind.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "fixture.hpp"

namespace qdt {

// A link target long enough to take a block of its own on every common file
// system, naming a real file (notes/report.txt, seen from links/).
std::string home_slow_target();

// Makes the home below `dir` / "fx": notes/report.txt and the link
// notes/latest to it; pictures/beach.jpg, hard-linked as
// pictures-backup/beach.jpg, and the link pictures/backup to that folder;
// vm/disk.img, a sparse 64 MiB; the empty folder empty; and links/, holding
// nothing but links: to a file, to a directory, up, to itself, dangling,
// slow (home_slow_target) and slow and dangling. Nine links in all.
void make_home(const TempDir& dir);

// What one view of a tree holds, by path below its root ("" the root):
// each directory's disk usage, the symbolic links it lists, and the entries
// it marks (the mark as the view names it).
struct HomeView {
    std::map<std::string, uint64_t> usage;
    std::set<std::string> links;
    std::map<std::string, std::string> marks;
};

// `dir` + "/" + `name`, or `name` below the root.
std::string join_rel(const std::string& dir, const std::string& name);

// The view of an ncdu export (its text) as ncdu counts it: every entry's
// dsize, each inode once per directory; "notreg" entries are the links;
// "read_error" and "excluded" (as "excluded:" and its value) are the marks.
// A text that does not parse fails the test and gives an empty view.
HomeView ncdu_view(std::string text);

}  // namespace qdt
