// Symbolic links that are not followed, kept as entries of their own kind:
// held against du, ncdu and the library's documents on one home-like tree
// with links of every kind.
//
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3, and std::regex internals as uninitialised under the
// sanitizers (both false positives).
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/scanner.hpp"
#include "engine/usage.hpp"
#include "fixture.hpp"
#include "formats/ncdu_import.hpp"
#include "home.hpp"
#include "json_check.hpp"
#include "quindaro_disk.h"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

std::string quote(const std::string& s) { return qdt::Tmux::quote(s); }

// A shell command line's standard output, or "" with a failure when it fails.
std::string sh(const std::string& cmd) {
    qdt::TempDir io;
    int raw = system((cmd + " >" + quote(io / "out") + " 2>" + quote(io / "err") + " </dev/null").c_str());
    EXPECT_EQ(raw, 0) << cmd << ": " << qdt::read_file(io / "err");
    return raw == 0 ? qdt::read_file(io / "out") : std::string();
}

std::string program(const std::vector<std::string>& args) {
    std::string cmd = quote(PROGRAM);
    for (const std::string& a : args) cmd += " " + quote(a);
    return cmd;
}

uint64_t du(const std::string& path) { return std::stoull(sh("du -s -B1 " + quote(path))); }

// The paths below `root` of one type as find(1) sees it, not through links
// ("" for the root itself).
std::vector<std::string> found(const std::string& root, const char* type) {
    std::vector<std::string> paths;
    std::stringstream lines(sh("find " + quote(root) + " -type " + type + " -printf '%P\\n'"));
    for (std::string line; std::getline(lines, line);) paths.push_back(line);
    return paths;
}

std::vector<std::string> directories_below(const std::string& root) { return found(root, "d"); }

std::set<std::string> links_below(const std::string& root) {
    std::vector<std::string> links = found(root, "l");
    return {links.begin(), links.end()};
}

// The view of a summed tree, read through the usage module as the browser reads it.
qdt::HomeView view_of_tree(const qd_scan_result* r) {
    qdt::HomeView v;
    std::function<void(const qd_entry*, const std::string&)> walk = [&](const qd_entry* e, const std::string& rel) {
        if (e->is_dir) v.usage[rel] = qd_usage_size(r, e, QD_MEASURE_DISK);
        if (qd_tree_is_symlink(e)) v.links.insert(rel);
        for (const qd_entry* c = e->first_child; c; c = c->next_sibling)
            walk(c, qdt::join_rel(rel, qd_tree_get_name(c, r->name_arena)));
    };
    walk(r->root, "");
    return v;
}

qdt::HomeView scanned(const std::string& path) {
    qd_scan_options options{path.c_str(), 0, false, true};
    qd_scan_result* r = qd_scanner_scan(&options);
    EXPECT_NE(r, nullptr);
    if (!r) return {};
    qdt::HomeView v = view_of_tree(r);
    qd_scan_result_free(r);
    return v;
}

qdt::HomeView imported(const std::string& file) {
    const char* paths[] = {file.c_str()};
    qd_import_info info;
    qd_import_error err;
    int32_t failed = 0;
    qd_scan_result* r = qd_import_files(paths, 1, &info, &failed, &err);
    EXPECT_NE(r, nullptr) << file << ": " << err.line << ":" << err.column << ": " << err.what;
    if (!r) return {};
    qdt::HomeView v = view_of_tree(r);
    qd_scan_result_free(r);
    return v;
}

}  // namespace

// One tree, every view: the scan, our export read by ncdu and by our
// importer, ncdu's export read by our importer. Each lists every link and
// gives every directory du's disk usage.
TEST(Links, EveryViewListsTheLinksAndCountsAsDu) {
    if (!qdt::have_tool("ncdu")) GTEST_SKIP() << "ncdu is not installed";
    qdt::TempDir dir;
    qdt::make_home(dir);
    const std::string fx = dir / "fx";
    // The pictures' shared inode is counted in each folder, and once above both.
    std::map<std::string, uint64_t> want;
    for (const std::string& rel : directories_below(fx)) want[rel] = du(rel.empty() ? fx : fx + "/" + rel);
    const std::set<std::string> links = links_below(fx);
    ASSERT_EQ(links.size(), 9u);
    EXPECT_GT(want["links"], du(fx + "/empty")) << "the slow links take blocks of their own";

    sh(program({"--export-ncdu", dir / "ours.json", fx}));
    sh("ncdu -q -o " + quote(dir / "ncdu.json") + " " + quote(fx));
    std::string ncdu_of_ours = sh("ncdu --ignore-config -f " + quote(dir / "ours.json") + " -0 -o -");
    const struct {
        const char* name;
        qdt::HomeView view;
    } views[] = {
        {"scan", scanned(fx)},
        {"our export, imported", imported(dir / "ours.json")},
        {"ncdu's export, imported", imported(dir / "ncdu.json")},
        {"our export, as ncdu reads it", qdt::ncdu_view(ncdu_of_ours)},
        {"ncdu's export, as ncdu reads it", qdt::ncdu_view(qdt::read_file(dir / "ncdu.json"))},
    };
    for (const auto& v : views) {
        EXPECT_EQ(v.view.links, links) << v.name;
        for (const auto& [rel, bytes] : want) {
            auto it = v.view.usage.find(rel);
            ASSERT_NE(it, v.view.usage.end()) << v.name << ": " << rel;
            EXPECT_EQ(it->second, bytes) << v.name << ": " << rel;
        }
    }
    // Read back and written again, our export is the same bytes.
    EXPECT_EQ(sh(program({"-f", dir / "ours.json", "--export-ncdu", "-"})), qdt::read_file(dir / "ours.json"));
    // Each link is written as ncdu writes it: not regular, with its own sizes.
    std::string ours = qdt::read_file(dir / "ours.json");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ours, m, std::regex("\\{\"name\":\"slow\"[^}]*\\}")));
    EXPECT_EQ(m.str(), "{\"name\":\"slow\",\"asize\":" + std::to_string(qdt::home_slow_target().size()) +
                           ",\"dsize\":" + std::to_string(du(fx + "/links/slow")) + ",\"notreg\":true}");
}

// A comparison with ncdu's export of the same tree finds nothing; a link
// removed and one added are the only causes of a change, with their signs.
TEST(Links, ComparisonMatchesTheLinksOfAnNcduExport) {
    if (!qdt::have_tool("ncdu")) GTEST_SKIP() << "ncdu is not installed";
    qdt::TempDir dir;
    qdt::make_home(dir);
    const std::string fx = dir / "fx";
    sh("ncdu -q -o " + quote(dir / "ncdu.json") + " " + quote(fx));
    const std::string same = sh(program({"--compare", dir / "ncdu.json", "--changes", "50", fx}));
    EXPECT_EQ(same, "{\"old\":" + std::string("\"") + (dir / "ncdu.json") + "\",\"new\":\"" + fx +
                        "\",\"total_delta\":0,\"changes\":[]}\n");
    const std::string apparent =
        sh(program({"--apparent-size", "--compare", dir / "ncdu.json", "--changes", "50", fx}));
    EXPECT_NE(apparent.find("\"total_delta\":0,\"changes\":[]"), std::string::npos) << apparent;
    ASSERT_EQ(unlink((fx + "/links/slow").c_str()), 0);
    dir.symlink(std::string(400, 'y'), "fx/notes/slow-new");
    uint64_t block = du(fx + "/notes/slow-new");
    ASSERT_GT(block, 0u);
    const std::string changed = sh(program({"--compare", dir / "ncdu.json", "--changes", "50", fx}));
    EXPECT_NE(changed.find("\"total_delta\":0,"), std::string::npos) << changed;
    std::map<std::string, std::string> causes;
    std::regex cause(
        "\\{\"path\":\"([^\"]*)\",\"old\":[0-9]+,\"new\":[0-9]+,\"delta\":(-?[0-9]+),\"status\":\"([a-z]+)\"\\}");
    for (auto it = std::sregex_iterator(changed.begin(), changed.end(), cause); it != std::sregex_iterator(); ++it)
        causes[(*it)[1]] = (*it)[3].str() + " " + (*it)[2].str();
    EXPECT_EQ(causes, (std::map<std::string, std::string>{{fx + "/links/slow", "deleted -" + std::to_string(block)},
                                                          {fx + "/notes/slow-new", "new " + std::to_string(block)}}))
        << changed;
}

// The library's seven calls give the documents they gave before links were
// kept: the same as for the tree with its links taken away.
TEST(Links, LibraryDocumentsLeaveLinksOut) {
    qdt::TempDir dir;
    qdt::make_home(dir);
    const std::string fx = dir / "fx";
    auto documents = [&] {
        int id = disk_scan(fx.c_str(), 0, 0);
        EXPECT_GE(id, 0);
        EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        std::string tree = disk_scan_result(id);
        tree = std::regex_replace(tree, std::regex("\"scan_time_ms\":[0-9.]+"), "T");
        std::vector<std::string> docs = {tree, disk_get_top(id, 100), disk_get_extensions(id)};
        disk_free(id);
        return docs;
    };
    std::vector<std::string> with_links = documents();
    EXPECT_NE(with_links[0].find("{\"name\":\"links\",\"size\":0,\"files\":0,\"is_dir\":true}"), std::string::npos)
        << "a folder of links only lists nothing: " << with_links[0];
    for (const std::string& rel : links_below(fx)) ASSERT_EQ(unlink((fx + "/" + rel).c_str()), 0);
    EXPECT_EQ(with_links, documents());
}

// The browser lists each link with its mark, `i` shows its target, and the
// delete question counts the links it would remove.
TEST(Links, BrowserListsLinksAndTheirTargets) {
    if (!qdt::have_tool("tmux")) GTEST_SKIP() << "tmux is not installed";
    qdt::TempDir dir;
    qdt::make_home(dir);
    const std::string fx = dir / "fx";
    qdt::Tmux t(100, 24);
    ASSERT_TRUE(t.ok());
    t.run("clear; " + quote(PROGRAM) + " " + quote(fx) + "; echo \"rc=$?\"");
    t.wait_for("disk usage");
    t.keys("n g j");  // by name, the first row "empty", then "links"
    ASSERT_GE(t.wait_highlight(" links"), 0);
    t.keys("d");
    std::string s = t.wait_for("Delete links: ");
    EXPECT_NE(s.find(", 8 items? y: delete"), std::string::npos) << s;
    t.keys("n");
    t.wait_for("Nothing deleted");
    t.keys("Enter");
    s = t.wait_for("fx/links");
    for (const char* name : {"dangling", "loop", "slow", "slow-dangling", "to-dir", "to-file", "up"})
        EXPECT_TRUE(std::regex_search(s, std::regex(std::string(" @ +") + name + " "))) << name << "\n" << s;
    EXPECT_NE(s.find("  0 files  "), std::string::npos) << s;
    const struct {
        const char* name;
        std::string target;
    } cases[] = {{"dangling", "nowhere (points to nothing)"}, {"loop", "loop"}, {"slow", qdt::home_slow_target()}};
    for (const auto& c : cases) {
        ASSERT_GE(t.wait_highlight(std::string(" ") + c.name + " "), 0) << c.name;
        t.keys("i");
        s = t.wait_for("Target");
        EXPECT_NE(s.find("Kind                symbolic link"), std::string::npos) << s;
        EXPECT_NE(s.find("Target              " + c.target.substr(0, 60)), std::string::npos) << s;
        EXPECT_NE(s.find("@ symbolic link, not followed"), std::string::npos) << s;
        t.keys("Space");
        t.wait_gone("Target");
        t.keys("j");
    }
    t.keys("q");
    t.wait_for("rc=0");
}

// The second family tells a link from a file: its own kind, its blocks, no
// bytes and no file; the tree report marks it.
TEST(Links, SecondFamilyGivesLinksTheirKind) {
    qdt::TempDir dir;
    qdt::make_home(dir);
    const std::string fx = dir / "fx";
    int id = qdisk_scan(fx.c_str(), nullptr);
    ASSERT_GE(id, 0) << qdisk_last_error();
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    qdisk_entry links = 0;
    qdisk_entry_info info = {};
    info.struct_size = sizeof info;
    for (qdisk_entry e = qdisk_entry_first_child(id, qdisk_entry_root(id), QDISK_ORDER_NAME); e;
         e = qdisk_entry_next(id, e)) {
        ASSERT_EQ(qdisk_entry_get(id, e, &info), QDISK_OK);
        if (std::string(info.name, info.name_len) == "links") links = e;
    }
    ASSERT_NE(links, 0u);
    std::set<std::string> names;
    for (qdisk_entry e = qdisk_entry_first_child(id, links, QDISK_ORDER_NAME); e; e = qdisk_entry_next(id, e)) {
        ASSERT_EQ(qdisk_entry_get(id, e, &info), QDISK_OK);
        std::string name(info.name, info.name_len);
        names.insert(name);
        EXPECT_EQ(info.kind, QDISK_KIND_SYMLINK) << name;
        EXPECT_EQ(info.size, 0u) << name;
        EXPECT_EQ(info.files, 0u) << name;
        struct stat st {};
        ASSERT_EQ(lstat((fx + "/links/" + name).c_str(), &st), 0);
        EXPECT_EQ(info.disk_usage, static_cast<uint64_t>(st.st_blocks) * 512) << name;
    }
    EXPECT_EQ(names.size(), 7u);
    char* tree = qdisk_report_tree(id, QDISK_MEASURE_DISK, 0);
    ASSERT_NE(tree, nullptr);
    EXPECT_NE(std::string(tree).find("{\"name\":\"dangling\",\"size\":0,\"disk_usage\":0,\"files\":0,\"dirs\":0,"
                                     "\"is_dir\":false,\"marks\":[\"symlink\"]}"),
              std::string::npos)
        << tree;
    qdisk_text_free(tree);
    disk_free(id);
}
