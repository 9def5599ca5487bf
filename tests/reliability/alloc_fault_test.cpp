// Every allocation the library makes during a whole scan, its reports and a
// browser frame of each view is made to fail in turn, alone and as the first
// of a lasting shortage. Each
// time the process must survive without a leak, and everything the library
// hands back must be one of the outcomes its interface allows: an entry
// dropped, a directory listed without children, a failed scan, a fallback
// document, never a truncated or wrong one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alloc_hook.hpp"
#include "browser/tui.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "fixture.hpp"
#include "json_check.hpp"
#include "quindaro_disk.h"

namespace {

struct Expected {
    bool is_dir;
    uint64_t size;
    bool symlink = false;  // kept as a link: its bytes and itself in no sum
};
using ExpectedTree = std::map<std::string, Expected>;  // relative path -> entry

struct ExtTotal {
    uint64_t size = 0;
    uint64_t count = 0;
};

// Five subdirectories at the top, so the walk fans out over the pool; files
// with and without extensions; one deeper level; an empty directory; a link.
class AllocFixture {
   public:
    AllocFixture() {
        uint64_t size = 100;
        for (int d = 0; d < 5; d++) {
            std::string dir = "s" + std::to_string(d);
            add_dir(dir);
            add_file(dir + "/a" + std::to_string(d) + ".txt", size += 37);
            add_file(dir + "/b" + std::to_string(d) + ".log", size += 53);
            add_file(dir + "/README", size += 11);
        }
        add_dir("s0/deep");
        add_dir("s0/deep/er");
        add_file("s0/deep/er/x.tar.gz", 4242);
        add_dir("empty");
        // Enough long names and distinct extensions that every document
        // outgrows the builder's first buffer and has to be reallocated.
        add_dir("many");
        for (int i = 0; i < 100; i++) {
            std::string n = std::to_string(i);
            add_file("many/a_rather_long_file_name_for_growth_" + n + ".extension_number_" + n, 1000 + 7 * i);
        }
        add_file("top.bin", 999);
        dir_.symlink("s1/a1.txt", "link.txt");
    }

    const std::string& path() const { return dir_.path(); }

    ExpectedTree tree(bool follow_links) const {
        ExpectedTree t = tree_;
        if (follow_links)
            t["link.txt"] = t.at("s1/a1.txt");
        else
            t["link.txt"] = {false, sizeof "s1/a1.txt" - 1, true};
        return t;
    }

   private:
    void add_dir(const std::string& rel) {
        dir_.mkdir(rel);
        tree_[rel] = {true, 0};
    }
    void add_file(const std::string& rel, uint64_t size) {
        dir_.file(rel, size);
        tree_[rel] = {false, size};
    }

    qdt::TempDir dir_;
    ExpectedTree tree_;
};

std::map<std::string, ExtTotal> extensions_of(const ExpectedTree& tree) {
    std::map<std::string, ExtTotal> exts;
    for (const auto& [rel, e] : tree) {
        if (e.is_dir) continue;
        std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
        size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        ExtTotal& x = exts[name.substr(dot)];
        x.size += e.size;
        x.count++;
    }
    return exts;
}

// What one run handed back, copied while the allocator was armed.
struct RunOutcome {
    qd_scan_result* sync_result = nullptr;
    int id = -1;
    int state = 0;
    bool tree_null = true, top_null = true, ext_null = true;
    std::string tree_json, tree_json_again, top_json, ext_json;
    bool tree_same_pointer = false;
    std::vector<std::string> frames;  // one browser frame of each view
};

constexpr int TOP_N = 60;
constexpr int FRAME_ROWS = 24;

// Draws one frame of each view of a finished result into memory, as the
// browser would after ordering the tree.
void draw_frames(qd_scan_result* result, std::vector<std::string>* frames) {
    qd_sort_tree(result->root, result->name_arena, QD_SORT_SIZE_DESC);
    for (int32_t view : {VIEW_BROWSE, VIEW_TOP_FILES, VIEW_EXTENSIONS}) {
        char* text = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&text, &len);
        if (!f) continue;
        tui_state state = {result, result->root, 0, 0, 80, FRAME_ROWS, view, 1};
        qd_tui_set_output(f);
        draw(&state);
        qd_tui_set_output(nullptr);
        fclose(f);
        frames->emplace_back(text, len);
        free(text);
    }
}

RunOutcome run_everything(const std::string& path) {
    RunOutcome out;
    qd_scan_options options{path.c_str(), 0, false, true};
    out.sync_result = qd_scanner_scan(&options);
    if (out.sync_result && out.sync_result->root) draw_frames(out.sync_result, &out.frames);
    out.id = disk_scan(path.c_str(), 0, 1);
    if (out.id < 0) return out;
    out.state = qdt::wait_for_scan(out.id);
    const char* tree = disk_scan_result(out.id);
    if (tree) out.tree_json = tree;
    out.tree_null = tree == nullptr;
    const char* again = disk_scan_result(out.id);
    if (again) out.tree_json_again = again;
    out.tree_same_pointer = tree && tree == again;
    const char* top = disk_get_top(out.id, TOP_N);
    if (top) out.top_json = top;
    out.top_null = top == nullptr;
    const char* ext = disk_get_extensions(out.id);
    if (ext) out.ext_json = ext;
    out.ext_null = ext == nullptr;
    disk_free(out.id);
    return out;
}

std::string join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// Checks one entry of a scan tree (and its subtree) against the disk.
// `complete` demands that nothing was dropped.
void check_entry(const qd_entry* e, const qd_arena* names, const std::string& rel, const ExpectedTree& want,
                 std::set<std::string>* seen) {
    uint64_t size = 0, files = 0, dirs = 0;
    for (const qd_entry* c = e->first_child; c; c = c->next_sibling) {
        std::string name = qd_tree_get_name(c, names);
        if (name.empty()) {
            // Its name could not be stored: it is kept but never entered.
            EXPECT_EQ(c->first_child, nullptr) << "entry without a name was descended under " << rel;
        } else {
            std::string crel = join(rel, name);
            auto it = want.find(crel);
            EXPECT_NE(it, want.end()) << "entry not on disk: " << crel;
            EXPECT_TRUE(seen->insert(crel).second) << "entry listed twice: " << crel;
            if (it != want.end()) {
                EXPECT_EQ(c->is_dir != 0, it->second.is_dir) << crel;
                EXPECT_EQ(qd_tree_is_symlink(c), it->second.symlink) << crel;
                if (!c->is_dir) {
                    EXPECT_EQ(c->size, it->second.size) << crel;
                }
            }
            if (c->is_dir) check_entry(c, names, crel, want, seen);
        }
        if (qd_tree_is_symlink(c)) continue;
        size += c->size;
        files += c->is_dir ? c->file_count : 1;
        dirs += c->is_dir ? c->dir_count + 1 : 0;
    }
    EXPECT_EQ(e->size, size) << "sum of sizes under " << rel;
    EXPECT_EQ(e->file_count, files) << "file count under " << rel;
    EXPECT_EQ(e->dir_count, dirs) << "directory count under " << rel;
}

void check_sync_result(const qd_scan_result* r, const std::string& path, const ExpectedTree& want, bool complete) {
    if (!complete && (!r || !r->root)) return;  // record or root could not be had
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->root, nullptr);
    std::string root_name = qd_tree_get_name(r->root, r->name_arena);
    EXPECT_TRUE(root_name == path || (!complete && root_name.empty()));
    std::set<std::string> seen;
    check_entry(r->root, r->name_arena, "", want, &seen);
    EXPECT_EQ(r->total_size, r->root->size);
    EXPECT_EQ(r->total_files, r->root->file_count);
    EXPECT_EQ(r->total_dirs, r->root->dir_count);
    // A synchronous scan that lost an entry fails and hands out nothing, so
    // a record handed out holds every entry, whatever else ran short.
    EXPECT_EQ(seen.size(), want.size());
}

struct JsonTotals {
    uint64_t size = 0, files = 0, dirs = 0;
};

JsonTotals check_json_children(const qdt::JsonValue* children, const std::string& rel, const ExpectedTree& want,
                               std::set<std::string>* seen, bool complete) {
    JsonTotals t;
    if (!children) return t;
    EXPECT_EQ(children->kind, qdt::JsonValue::Array);
    EXPECT_FALSE(children->items.empty()) << "empty children array under " << rel;
    uint64_t previous = UINT64_MAX;
    for (const qdt::JsonValue& c : children->items) {
        const qdt::JsonValue *name = c.get("name"), *size = c.get("size"), *files = c.get("files"),
                             *is_dir = c.get("is_dir");
        if (!name || !size || !files || !is_dir) {
            ADD_FAILURE() << "entry object lacks a member under " << rel;
            continue;
        }
        uint64_t sz = size->u64();
        if (complete) {
            EXPECT_LE(sz, previous) << "children not largest first under " << rel;
        }
        previous = sz;
        JsonTotals sub;
        if (!name->text.empty()) {
            std::string crel = join(rel, name->text);
            auto it = want.find(crel);
            EXPECT_NE(it, want.end()) << "entry not on disk: " << crel;
            EXPECT_TRUE(seen->insert(crel).second) << "entry listed twice: " << crel;
            if (it != want.end()) {
                EXPECT_EQ(is_dir->boolean, it->second.is_dir) << crel;
                if (!is_dir->boolean) {
                    EXPECT_EQ(sz, it->second.size) << crel;
                }
            }
            if (is_dir->boolean) sub = check_json_children(c.get("children"), crel, want, seen, complete);
        } else {
            EXPECT_EQ(c.get("children"), nullptr) << "entry without a name was descended under " << rel;
        }
        if (is_dir->boolean) {
            EXPECT_EQ(sz, sub.size) << rel;
            EXPECT_EQ(files->u64(), sub.files) << rel;
            t.dirs += sub.dirs + 1;
        } else {
            EXPECT_EQ(c.get("children"), nullptr);
            EXPECT_EQ(files->u64(), 1u);
        }
        t.size += sz;
        t.files += files->u64();
    }
    return t;
}

void check_tree_json(const std::string& text, const std::string& path, const ExpectedTree& want, bool complete) {
    qdt::JsonValue doc;
    std::string error;
    ASSERT_TRUE(qdt::parse_json(text, &doc, &error)) << error << ": " << text;
    if (!complete && text == "{\"error\":\"out of memory\"}") return;
    ASSERT_EQ(doc.kind, qdt::JsonValue::Object) << text;
    ASSERT_NE(doc.get("path"), nullptr) << text;
    EXPECT_TRUE(doc.get("path")->text == path || (!complete && doc.get("path")->text.empty()));
    std::set<std::string> seen;
    JsonTotals t = check_json_children(doc.get("children"), "", want, &seen, complete);
    EXPECT_EQ(doc.get("total_size")->u64(), t.size);
    EXPECT_EQ(doc.get("total_files")->u64(), t.files);
    EXPECT_EQ(doc.get("total_dirs")->u64(), t.dirs);
    // A synchronous scan that lost an entry fails and hands out nothing, so
    // a record handed out holds every entry, whatever else ran short.
    EXPECT_EQ(seen.size(), want.size());
}

void check_top_json(const std::string& text, const std::string& path, const ExpectedTree& want, bool complete) {
    qdt::JsonValue doc;
    std::string error;
    ASSERT_TRUE(qdt::parse_json(text, &doc, &error)) << error << ": " << text;
    ASSERT_EQ(doc.kind, qdt::JsonValue::Array) << text;
    EXPECT_LE(doc.items.size(), static_cast<size_t>(TOP_N));
    std::multiset<uint64_t, std::greater<>> sizes;
    for (const auto& [rel, e] : want)
        if (!e.is_dir) sizes.insert(e.size);
    if (complete) {
        EXPECT_EQ(doc.items.size(), static_cast<size_t>(TOP_N));
    }
    uint64_t previous = UINT64_MAX;
    auto largest = sizes.begin();
    for (const qdt::JsonValue& item : doc.items) {
        ASSERT_TRUE(item.get("path") && item.get("size")) << text;
        uint64_t size = item.get("size")->u64();
        EXPECT_LE(size, previous) << text;
        previous = size;
        if (complete) {
            EXPECT_EQ(size, *largest++) << text;
        }
        const std::string& p = item.get("path")->text;
        if (p.empty()) continue;  // its path could not be built
        ASSERT_EQ(p.rfind(path + "/", 0), 0u) << p;
        auto it = want.find(p.substr(path.size() + 1));
        ASSERT_NE(it, want.end()) << p;
        EXPECT_FALSE(it->second.is_dir) << p;
        EXPECT_EQ(size, it->second.size) << p;
    }
}

void check_ext_json(const std::string& text, const ExpectedTree& want, bool complete) {
    qdt::JsonValue doc;
    std::string error;
    ASSERT_TRUE(qdt::parse_json(text, &doc, &error)) << error << ": " << text;
    ASSERT_EQ(doc.kind, qdt::JsonValue::Array) << text;
    std::map<std::string, ExtTotal> exts = extensions_of(want);
    if (complete) {
        EXPECT_EQ(doc.items.size(), exts.size()) << text;
    }
    uint64_t previous = UINT64_MAX;
    std::set<std::string> seen;
    for (const qdt::JsonValue& row : doc.items) {
        ASSERT_TRUE(row.get("ext") && row.get("total_size") && row.get("count")) << text;
        const std::string& ext = row.get("ext")->text;
        uint64_t total = row.get("total_size")->u64(), count = row.get("count")->u64();
        EXPECT_LE(total, previous) << text;
        previous = total;
        EXPECT_TRUE(seen.insert(ext).second) << text;
        auto it = exts.find(ext);
        ASSERT_NE(it, exts.end()) << ext;
        // Files can only be missing (dropped entries, nodes that could not be made).
        EXPECT_LE(total, it->second.size) << ext;
        EXPECT_LE(count, it->second.count) << ext;
        EXPECT_GE(count, 1u) << ext;
        if (complete) {
            EXPECT_EQ(total, it->second.size) << ext;
            EXPECT_EQ(count, it->second.count) << ext;
        }
    }
}

// A frame keeps its shape whatever its lists could get: header, body and
// footer on FRAME_ROWS - 1 lines.
void check_frames(const RunOutcome& out, bool complete) {
    if (complete) {
        EXPECT_EQ(out.frames.size(), 3u);
    }
    for (const std::string& frame : out.frames) {
        EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), FRAME_ROWS - 2) << frame;
        EXPECT_EQ(frame.rfind("\033[H", 0), 0u);
    }
    if (complete && out.frames.size() == 3) {
        // The view lists every file of the scan (up to 1000), the screen a page of them.
        EXPECT_NE(out.frames[1].find(" Top " + std::to_string(std::min<uint64_t>(out.sync_result->total_files, 1000)) +
                                     " largest files:"),
                  std::string::npos);
        EXPECT_NE(out.frames[2].find("types):"), std::string::npos);
    }
}

void check_outcome(const RunOutcome& out, const AllocFixture& fx, bool complete, const std::string& label) {
    SCOPED_TRACE(label);
    check_sync_result(out.sync_result, fx.path(), fx.tree(false), complete);
    check_frames(out, complete);
    if (out.id < 0) {
        EXPECT_FALSE(complete) << "disk_scan failed without an allocation failure";
        return;
    }
    if (complete) {
        EXPECT_EQ(out.state, QD_SCAN_DONE);
    } else {
        EXPECT_TRUE(out.state == QD_SCAN_DONE || out.state == QD_SCAN_FAILED) << out.state;
    }
    ExpectedTree want = fx.tree(true);
    if (out.state != QD_SCAN_DONE) {
        EXPECT_TRUE(out.tree_null && out.top_null && out.ext_null) << "report of a scan that is not done";
        return;
    }
    // Only the heap copy of a fallback document may come back as null.
    if (out.tree_null) {
        EXPECT_FALSE(complete);
    } else {
        check_tree_json(out.tree_json, fx.path(), want, complete);
        // A document once handed out is kept and handed out again.
        EXPECT_TRUE(out.tree_same_pointer);
    }
    if (out.tree_null && !out.tree_json_again.empty()) check_tree_json(out.tree_json_again, fx.path(), want, false);
    if (out.top_null) {
        EXPECT_FALSE(complete);
    } else {
        check_top_json(out.top_json, fx.path(), want, complete);
    }
    if (out.ext_null) {
        EXPECT_FALSE(complete);
    } else {
        check_ext_json(out.ext_json, want, complete);
    }
}

// Runs everything with call k failing, for k = 1, 2, ... until a run makes
// fewer than k calls; returns the number of calls of that last, complete run.
uint64_t fail_each_call_in_turn(const AllocFixture& fx, bool persistent) {
    for (uint64_t k = 1;; k++) {
        qdt::alloc::arm(k, persistent);
        RunOutcome out = run_everything(fx.path());
        qdt::alloc::disarm();
        bool complete = qdt::alloc::failures() == 0;
        check_outcome(out, fx, complete,
                      (persistent ? "every call from " : "only call ") + std::to_string(k) + " failing");
        qd_scan_result_free(out.sync_result);
        if (::testing::Test::HasFailure()) return k;
        if (complete) {
            printf("%s: %lu allocation sites exercised; the complete run made %lu calls\n",
                   persistent ? "lasting shortage" : "single failure", k - 1, qdt::alloc::calls());
            return k - 1;
        }
    }
}

TEST(AllocationFailure, BaselineRunIsComplete) {
    AllocFixture fx;
    qdt::alloc::arm(0, false);
    RunOutcome out = run_everything(fx.path());
    qdt::alloc::disarm();
    EXPECT_EQ(qdt::alloc::failures(), 0u);
    EXPECT_GT(qdt::alloc::calls(), 20u) << "the library's allocations do not reach the hook";
    check_outcome(out, fx, true, "no failure");
    qd_scan_result_free(out.sync_result);
}

TEST(AllocationFailure, EachCallFailingAloneIsSurvived) {
    AllocFixture fx;
    EXPECT_GT(fail_each_call_in_turn(fx, false), 20u);
}

TEST(AllocationFailure, LastingShortageFromEachCallIsSurvived) {
    AllocFixture fx;
    EXPECT_GT(fail_each_call_in_turn(fx, true), 20u);
}

// Hard links: however the link table or the excess list runs short, the scan
// either fails or gives every directory's disk usage right, each inode once.
TEST(AllocationFailure, HardLinkTotalsAreRightOrTheScanFails) {
    qdt::TempDir dir;
    // Names put together by appending (GCC 12 warns falsely on chains of `+`).
    auto name = [](int d, int f) {
        std::string n = "d";
        n.append(std::to_string(d));
        if (f >= 0) n.append("/f").append(std::to_string(f));
        return n;
    };
    std::vector<std::string> dirs = {""};
    for (int d = 0; d < 6; d++) {
        dirs.push_back(name(d, -1));
        dir.mkdir(dirs.back());
    }
    for (int f = 0; f < 80; f++) {
        dir.file(name(0, f), 5000);
        std::string first = dir / name(0, f);
        for (int d = 1; d < 6; d += f % 2 + 1) ASSERT_EQ(link(first.c_str(), (dir / name(d, f)).c_str()), 0);
    }
    auto usage_of = [&](const qd_scan_result* r) {
        std::map<std::string, uint64_t> u;
        for (const std::string& rel : dirs) {
            const qd_entry* e = qdt::find_entry(r, rel);
            u[rel] = e ? e->disk_usage : UINT64_MAX;
        }
        return u;
    };
    qd_scan_options options{dir.path().c_str(), 0, false, true};
    qd_scan_result* whole = qd_scanner_scan(&options);
    ASSERT_NE(whole, nullptr);
    const std::map<std::string, uint64_t> want = usage_of(whole);
    qd_scan_result_free(whole);
    for (bool persistent : {false, true}) {
        for (uint64_t k = 1;; k++) {
            qdt::alloc::arm(k, persistent);
            qd_scan_result* r = qd_scanner_scan(&options);
            qdt::alloc::disarm();
            bool complete = qdt::alloc::failures() == 0;
            if (r) {
                EXPECT_EQ(usage_of(r), want) << (persistent ? "every call from " : "only call ") << k;
            }
            if (complete) {
                EXPECT_NE(r, nullptr);
            }
            qd_scan_result_free(r);
            if (complete || ::testing::Test::HasFailure()) break;
        }
    }
}

}  // namespace

namespace {

// Directories that cannot be read, scanned by a user who may not read them,
// while allocations fail: either the scan fails, or every such directory is
// counted. A read error that could not be recorded must never leave a scan
// that looks complete with fewer unreadable directories than there are.
TEST(AllocationFailure, ReadErrorsAreCountedOrTheScanFails) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to scan as another user";
    qdt::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    constexpr int LOCKED = 40;
    for (int d = 0; d < LOCKED; d++) {
        std::string sub = "locked" + std::to_string(d);
        dir.file(sub + "/inside", 10);
        ASSERT_EQ(chmod((dir / sub).c_str(), 0), 0);
    }
    dir.file("open/plain", 10);
    ASSERT_EQ(chmod((dir / "open").c_str(), 0755), 0);
    pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
        qd_scan_options options{dir.path().c_str(), 0, false, true};
        options.workers = 1;  // one walking thread: the k-th allocation is the same one every round
        for (bool persistent : {false, true}) {
            for (uint64_t k = 1;; k++) {
                qdt::alloc::arm(k, persistent);
                qd_scan_result* r = qd_scanner_scan(&options);
                qdt::alloc::disarm();
                bool complete = qdt::alloc::failures() == 0;
                if (r && r->read_errors != LOCKED) _exit(1);
                if (complete && !r) _exit(2);
                qd_scan_result_free(r);
                if (complete) break;
            }
        }
        _exit(0);
    }
    int status = qdt::wait_status(pid);
    if (status == 3) GTEST_SKIP() << "cannot become another user here";
    EXPECT_EQ(status, 0) << (status == 1 ? "a scan reported as done counted too few read errors"
                                         : "a scan without failed allocations did not finish");
}

}  // namespace
