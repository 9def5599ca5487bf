// Every view of one home-like tree tells the same truth: the tree report
// (--json), the ncdu export as ncdu reads it, the treemap page's embedded
// data and the browser's rows give each directory du's disk usage under the
// same options, list the same links and mark what they did not read; the
// largest files and the extensions agree with each other and with the files
// on disk. One table: the rows are the option sets, the columns the views.
//
// The tree holds an unreadable folder, so the program and du run as nobody
// (through setpriv), and the browser's rows are built in a child process
// that has become nobody.
//
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3 (a false positive).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "browser/lists.hpp"
#include "browser/terminal.hpp"
#include "engine/exclude.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "engine/usage.hpp"
#include "fixture.hpp"
#include "home.hpp"
#include "json_check.hpp"
#include "options.hpp"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";
const char AS_NOBODY[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
constexpr uid_t NOBODY = 65534;

std::string quote(const std::string& s) { return qdt::Tmux::quote(s); }

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome sh(const std::string& cmd) {
    qdt::TempDir io;
    int raw = system((cmd + " >" + quote(io / "out") + " 2>" + quote(io / "err") + " </dev/null").c_str());
    Outcome r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    r.out = qdt::read_file(io / "out");
    r.err = qdt::read_file(io / "err");
    return r;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int depth_of(const std::string& rel) {
    return rel.empty() ? 0 : 1 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
}

bool below(const std::string& rel, const std::string& top) {
    return rel == top || rel.compare(0, top.size() + 1, top + "/") == 0;
}

std::string name_of(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The home, and what makes it harder: a project with dependencies and a
// build to exclude and a depth to limit, a partly written sparse image, a
// hard link between notes and the project, and a folder nobody may read.
void make_tree(const qdt::TempDir& dir) {
    qdt::make_home(dir);
    dir.file("fx/projects/app/src/main.c", 3000);
    dir.file("fx/projects/app/src/util/deep.h", 2000);
    dir.file("fx/projects/app/node_modules/pkg/index.js", 12000);
    dir.file("fx/projects/app/build/out.o", 20000);
    dir.file("fx/projects/notes.txt", 9000);
    ASSERT_EQ(link((dir / "fx/projects/app/src/main.c").c_str(), (dir / "fx/notes/main.c").c_str()), 0);
    dir.symlink("../node_modules", "fx/projects/app/src/modules");
    int fd = open((dir / "fx/vm/part.img").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd, "tail", 4, 16 << 20), 4);
    close(fd);
    dir.file("fx/private/diary.txt", 6000);
    ASSERT_EQ(chmod((dir / "fx/private").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
}

// One row: the options, given alike to the program and to du, and what
// they leave out of the tree on disk.
struct Row {
    std::string name;
    std::vector<std::string> args;      // the program's
    std::vector<std::string> du;        // du's to the same effect
    int print_depth = -1;               // -d N
    int read_depth = 0;                 // --read-depth N
    std::vector<std::string> excluded;  // paths below the root left out, marked
    std::string other_fs;               // a mount below the root, not entered
};

// The truth on disk for one row: each directory's `du -s -B1` as nobody
// with the row's options, the links, the files each inode once, the
// directories listed but not read.
struct Truth {
    std::map<std::string, uint64_t> usage;
    std::set<std::string> links;
    // Each inode by its first name in path order: (disk usage, apparent size).
    std::map<std::string, std::pair<uint64_t, uint64_t>> files;
    std::map<uint64_t, std::string> path_of_inode;
    std::set<std::string> unread;
};

bool left_out(const Row& row, const std::string& rel) {
    for (const std::string& x : row.excluded)
        if (below(rel, x)) return true;
    if (!row.other_fs.empty() && below(rel, row.other_fs)) return true;
    return row.read_depth > 0 && depth_of(rel) > row.read_depth;
}

Truth truth_of(const std::string& fx, const Row& row) {
    Truth t;
    std::vector<std::string> dirs;
    for (const std::string& line : lines_of(sh("find " + quote(fx) + " -type d -printf '%P\\n'").out)) {
        if (left_out(row, line)) continue;
        dirs.push_back(line);
        if (row.read_depth > 0 && depth_of(line) == row.read_depth) t.unread.insert(line);
    }
    for (const std::string& line : lines_of(sh("find " + quote(fx) + " -type l -printf '%P\\n'").out))
        if (!left_out(row, line)) t.links.insert(line);
    // Every directory on its own, as du -s shows it: an inode counts once in each.
    std::string flags;
    for (const std::string& a : row.du) flags += " " + quote(a);
    std::string loop = "for d; do du -s -B1" + flags + " \"$d\"; done";
    std::string cmd = AS_NOBODY + std::string("sh -c ") + quote(loop) + " sh";
    for (const std::string& rel : dirs) cmd += " " + quote(rel.empty() ? fx : fx + "/" + rel);
    Outcome du = sh(cmd);
    std::vector<std::string> sizes = lines_of(du.out);
    EXPECT_EQ(sizes.size(), dirs.size()) << du.err;
    for (size_t i = 0; i < sizes.size() && i < dirs.size(); i++) t.usage[dirs[i]] = std::stoull(sizes[i]);
    // Files as nobody sees them, each inode by its first name in path order.
    struct found_file {
        std::string rel;
        uint64_t ino, blocks, bytes;
    };
    std::vector<found_file> files;
    Outcome found = sh(AS_NOBODY + std::string("find ") + quote(fx) + " -type f -printf '%i %b %s %P\\n'");
    for (const std::string& line : lines_of(found.out)) {
        std::stringstream in(line);
        found_file f{};
        in >> f.ino >> f.blocks >> f.bytes;
        std::getline(in >> std::ws, f.rel);
        if (!left_out(row, f.rel)) files.push_back(f);
    }
    std::sort(files.begin(), files.end(), [](const found_file& a, const found_file& b) { return a.rel < b.rel; });
    for (const found_file& f : files)
        if (t.path_of_inode.emplace(f.ino, f.rel).second) t.files[f.rel] = {f.blocks * 512, f.bytes};
    return t;
}

// What one view shows beyond the directories' sizes: its largest files
// (path below the root, disk usage) largest first, and its extensions
// (disk usage, count) largest first.
struct View {
    qdt::HomeView tree;
    std::map<std::string, uint64_t> entries;  // a directory's children that count (excluded ones aside)
    bool has_entries = false;
    std::vector<std::pair<std::string, uint64_t>> top;
    std::vector<std::tuple<std::string, uint64_t, uint64_t>> extensions;
    bool has_reports = false;
};

std::string marks_text(const qdt::JsonValue* marks) {
    std::string text;
    if (!marks) return text;
    for (const qdt::JsonValue& m : marks->items)
        if (m.text != "hard_link" && m.text != "symlink") text += (text.empty() ? "" : ",") + m.text;
    return text;
}

// --- the program's documents

View json_view(const std::string& fx, const std::vector<std::string>& docs) {
    View v;
    v.has_reports = true;
    v.has_entries = true;
    qdt::JsonValue tree, top, ext;
    std::string error;
    EXPECT_EQ(docs.size(), 3u);
    if (docs.size() != 3) return v;
    EXPECT_TRUE(qdt::parse_json(docs[0], &tree, &error)) << error;
    EXPECT_TRUE(qdt::parse_json(docs[1], &top, &error)) << error;
    EXPECT_TRUE(qdt::parse_json(docs[2], &ext, &error)) << error;
    std::function<void(const qdt::JsonValue&, const std::string&)> walk = [&](const qdt::JsonValue& e,
                                                                              const std::string& rel) {
        std::string marks = marks_text(e.get("marks"));
        if (!marks.empty()) v.tree.marks[rel] = marks;
        const qdt::JsonValue* all = e.get("marks");
        for (size_t i = 0; all && i < all->items.size(); i++)
            if (all->items[i].text == "symlink") v.tree.links.insert(rel);
        if (!e.get("is_dir")->boolean) return;
        v.tree.usage[rel] = e.get("disk_usage")->u64();
        const qdt::JsonValue* children = e.get("children");
        if (!children) return;
        uint64_t counted = 0;
        for (size_t i = 0; children && i < children->items.size(); i++) {
            const qdt::JsonValue& c = children->items[i];
            if (marks_text(c.get("marks")) != "excluded") counted++;
            walk(c, qdt::join_rel(rel, c.get("name")->text));
        }
        v.entries[rel] = counted;
    };
    if (const qdt::JsonValue* root = tree.get("tree")) walk(*root, "");
    for (const qdt::JsonValue& f : top.items)
        v.top.emplace_back(f.get("path")->text.substr(fx.size() + 1), f.get("disk_usage")->u64());
    for (const qdt::JsonValue& x : ext.items)
        v.extensions.emplace_back(x.get("ext")->text, x.get("disk_usage")->u64(), x.get("count")->u64());
    return v;
}

// The data the treemap page embeds: a directory is [name, size, items,
// [children], smaller count, smaller size, flags], a file [name, size, colour].
View treemap_view(const std::string& page) {
    View v;
    v.has_entries = true;
    const std::string open = "<script type=\"application/json\" id=\"qd-data\">";
    size_t at = page.find(open);
    EXPECT_NE(at, std::string::npos) << "no data in the page";
    if (at == std::string::npos) return v;
    at += open.size();
    std::string data = page.substr(at, page.find("</script>", at) - at);
    qdt::JsonValue doc;
    std::string error;
    EXPECT_TRUE(qdt::parse_json(data, &doc, &error)) << error;
    const qdt::JsonValue* root = doc.get("root");
    if (!root) return v;
    std::function<void(const qdt::JsonValue&, const std::string&)> walk = [&](const qdt::JsonValue& e,
                                                                              const std::string& rel) {
        if (e.items.size() < 4 || e.items[3].kind != qdt::JsonValue::Array) return;  // a file
        v.tree.usage[rel] = e.items[1].u64();
        const qdt::JsonValue& kids = e.items[3];
        uint64_t rest = e.items.size() > 4 ? e.items[4].u64() : 0;
        v.entries[rel] = kids.items.size() + rest;
        if (e.items.size() > 6 && e.items[6].u64() != 0) v.tree.marks[rel] = "flags " + e.items[6].number;
        for (const qdt::JsonValue& k : kids.items) walk(k, qdt::join_rel(rel, k.items[0].text));
    };
    walk(*root, "");
    return v;
}

// --- the browser: the rows its lists give, as nobody

std::string browser_mark(char mark) {
    switch (mark) {
        case '!': return "read_error";
        case '>': return "other_fs";
        case '<': return "excluded";
        case '^': return "not_read";
        default: return std::string(1, mark);
    }
}

// The browser's rows of the scan that `args` ask for: each directory's
// size, marks and links as the browse view lists them, then the
// largest-files and extension views. One line each, for the parent.
std::string browser_rows(const std::vector<std::string>& args) {
    std::vector<std::string> words = {"quindaro-disk"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    qd_cli_options o;
    char* message = nullptr;
    if (qd_cli_parse(static_cast<int>(words.size()), argv.data(), &o, &message) != QD_CLI_RUN) return "usage error\n";
    if (o.excludes) (void)qd_exclude_set_root(o.excludes, o.path, nullptr);
    // The scan the program runs before it opens the browser.
    qd_scan_options scan{o.path, o.read_depth, o.follow_symlinks, true};
    scan.one_file_system = o.one_file_system;
    scan.exclude_caches = o.exclude_caches;
    scan.excludes = o.excludes;
    qd_scan_result* result = qd_scanner_scan(&scan);
    if (!result) return "no scan\n";
    qd_tui_options tui = {};
    tui.measure = o.measure;
    tui_state s = {result, result->root, 0, 0, 100, 40, VIEW_BROWSE, 1};
    s.options = &tui;
    s.measure = o.measure;
    qd_tui_sort(&s);
    std::string out;
    std::function<void(qd_entry*, const std::string&)> walk = [&](qd_entry* dir, const std::string& rel) {
        out += "D\t" + std::to_string(qd_lists_size(&s, dir)) + "\t" + rel + "\n";
        uint64_t counted = 0;
        for (qd_entry* c = qd_lists_child_at(&s, dir, 0); c; c = qd_lists_next_shown(&s, c)) {
            std::string child = qdt::join_rel(rel, qd_tree_get_name(c, result->name_arena));
            char mark = qd_lists_mark(&s, c);
            if (mark == '@') out += "L\t\t" + child + "\n";
            if (mark != ' ' && mark != '@' && mark != 'H') out += "M\t" + browser_mark(mark) + "\t" + child + "\n";
            if (!(c->marks & QD_MARK_EXCLUDED)) counted++;
            if (c->is_dir) walk(c, child);
        }
        out += "N\t" + std::to_string(counted) + "\t" + rel + "\n";
    };
    walk(result->root, "");
    const size_t root_len = strlen(o.path) + 1;
    s.view = VIEW_TOP_FILES;
    (void)qd_lists_row_count(&s);
    for (int32_t i = 0; s.lists && i < s.lists->top_count; i++) {
        char path[4096];
        (void)qd_tree_get_path(s.lists->top[i], result->name_arena, path, sizeof path);
        out += "T\t" + std::to_string(qd_lists_size(&s, s.lists->top[i])) + "\t" + (path + root_len) + "\n";
    }
    s.view = VIEW_EXTENSIONS;
    (void)qd_lists_row_count(&s);
    for (int32_t i = 0; s.lists && i < s.lists->ext_count; i++)
        out += "E\t" + std::to_string(s.lists->ext[i].total_size) + " " + std::to_string(s.lists->ext[i].count) + "\t" +
               s.lists->ext[i].ext + "\n";
    qd_tui_release(&s);
    qd_scan_result_free(result);
    qd_cli_options_free(&o);
    return out;
}

// Runs `fn` in a child that has become nobody; what it returned. False when
// the child could not become nobody.
bool as_nobody(const std::function<std::string()>& fn, std::string* text) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
            setresuid(NOBODY, NOBODY, NOBODY) != 0)
            _exit(126);
        std::string out = fn();
        for (size_t at = 0; at < out.size();) {
            ssize_t n = write(pipefd[1], out.data() + at, out.size() - at);
            if (n <= 0) _exit(1);
            at += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(pipefd[1]);
    text->clear();
    char buf[4096];
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text->append(buf, static_cast<size_t>(n));
    close(pipefd[0]);
    return pid > 0 && qdt::wait_status(pid) == 0;
}

View browser_view(const std::string& rows) {
    View v;
    v.has_reports = true;
    v.has_entries = true;
    for (const std::string& line : lines_of(rows)) {
        size_t tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
        if (tab1 == std::string::npos || tab2 == std::string::npos) {
            ADD_FAILURE() << "browser: " << line;
            continue;
        }
        std::string value = line.substr(tab1 + 1, tab2 - tab1 - 1), rel = line.substr(tab2 + 1);
        switch (line[0]) {
            case 'D': v.tree.usage[rel] = std::stoull(value); break;
            case 'L': v.tree.links.insert(rel); break;
            case 'M': v.tree.marks[rel] = value; break;
            case 'N': v.entries[rel] = std::stoull(value); break;
            case 'T': v.top.emplace_back(rel, std::stoull(value)); break;
            case 'E': {
                size_t space = value.find(' ');
                v.extensions.emplace_back(rel, std::stoull(value.substr(0, space)),
                                          std::stoull(value.substr(space + 1)));
                break;
            }
            default: ADD_FAILURE() << "browser: " << line;
        }
    }
    return v;
}

// --- the checks

// The marks a view must show: the folder nobody may read, the excluded
// paths, the mount not entered and the directories not read, by the name
// each view gives them.
std::map<std::string, std::string> wanted_marks(const Row& row, const Truth& t, const std::string& view) {
    std::map<std::string, std::string> want;
    bool ncdu = view == "ncdu";
    bool treemap = view == "treemap";
    std::string read_error = treemap ? "flags 1" : "read_error";
    if (!left_out(row, "private")) want["private"] = read_error;
    if (treemap) {
        // Excluded entries and what takes no space are no tiles.
        for (const std::string& rel : t.unread) want[rel] = "flags 128";
        return want;
    }
    for (const std::string& x : row.excluded) want[x] = ncdu ? "excluded:pattern" : "excluded";
    // ncdu writes "othfs" for what it reads as "otherfs"; a mount point says so.
    if (!row.other_fs.empty())
        want[row.other_fs] = ncdu ? "excluded:othfs" : view == "json" ? "other_fs,mount" : "other_fs";
    // ncdu's format has no word for a directory left unread on purpose: its
    // own blocks are all an export gives of it.
    if (!ncdu)
        for (const std::string& rel : t.unread) want[rel] = "not_read";
    return want;
}

void check_tree(const Row& row, const Truth& t, const std::string& name, const View& v) {
    SCOPED_TRACE(row.name + ", " + name);
    for (const auto& [rel, bytes] : t.usage) {
        // -d limits what the tree report prints, never a size.
        if (name == "json" && row.print_depth >= 0 && depth_of(rel) > row.print_depth) {
            EXPECT_EQ(v.tree.usage.count(rel), 0u) << rel << " is printed below -d " << row.print_depth;
            continue;
        }
        // The page leaves out what takes no space: it would be no tile.
        if (name == "treemap" && bytes == 0 && !v.tree.usage.count(rel)) continue;
        auto it = v.tree.usage.find(rel);
        if (it == v.tree.usage.end()) {
            ADD_FAILURE() << "no directory " << (rel.empty() ? "(root)" : rel);
            continue;
        }
        EXPECT_EQ(it->second, bytes) << "disk usage of " << (rel.empty() ? "(root)" : rel);
    }
    // The page draws no link (a link is among a folder's smaller items); the
    // json, limited by -d, lists the links above the limit.
    if (name != "treemap") {
        std::set<std::string> links;
        for (const std::string& l : t.links)
            if (name != "json" || row.print_depth < 0 || depth_of(l) <= row.print_depth) links.insert(l);
        EXPECT_EQ(v.tree.links, links);
    }
    std::map<std::string, std::string> marks;
    for (const auto& [rel, mark] : v.tree.marks)
        if (name != "json" || row.print_depth < 0 || depth_of(rel) <= row.print_depth) marks[rel] = mark;
    std::map<std::string, std::string> want = wanted_marks(row, t, name);
    if (name == "json" && row.print_depth >= 0)
        std::erase_if(want, [&](const auto& m) { return depth_of(m.first) > row.print_depth; });
    EXPECT_EQ(marks, want);
}

// Every view that counts a directory's entries counts the same: links
// included, excluded entries aside.
void check_entries(const Row& row, const View& reference, const std::string& name, const View& v) {
    SCOPED_TRACE(row.name + ", " + name);
    for (const auto& [rel, n] : v.entries) {
        auto it = reference.entries.find(rel);
        if (it != reference.entries.end()) {
            EXPECT_EQ(n, it->second) << "entries of " << rel;
        }
    }
}

// Largest first, each inode once, the files on disk; the extensions are
// those files' sums.
void check_reports(const Row& row, const Truth& t, const std::string& name, const View& v) {
    SCOPED_TRACE(row.name + ", " + name);
    for (size_t i = 0; i < v.top.size(); i++) {
        if (i > 0) {
            EXPECT_GE(v.top[i - 1].second, v.top[i].second) << "largest first: " << v.top[i].first;
        }
        auto f = t.files.find(v.top[i].first);
        if (f == t.files.end()) {
            ADD_FAILURE() << "not a file counted on disk, or not an inode's first name: " << v.top[i].first;
            continue;
        }
        EXPECT_EQ(v.top[i].second, f->second.first) << v.top[i].first;
    }
    std::multiset<uint64_t> sizes_got, sizes_want;
    for (const auto& f : v.top) sizes_got.insert(f.second);
    for (const auto& [rel, sizes] : t.files) sizes_want.insert(sizes.first);
    EXPECT_EQ(sizes_got, sizes_want) << "every file once";
    std::map<std::string, std::pair<uint64_t, uint64_t>> ext_want;
    for (const auto& [rel, sizes] : t.files) {
        std::string name_only = name_of(rel);
        const char* ext = qd_extension_of(name_only.c_str());
        if (!ext) continue;
        ext_want[ext].first += sizes.first;
        ext_want[ext].second++;
    }
    std::map<std::string, std::pair<uint64_t, uint64_t>> ext_got;
    for (size_t i = 0; i < v.extensions.size(); i++) {
        const auto& [ext, bytes, count] = v.extensions[i];
        ext_got[ext] = {bytes, count};
        if (i > 0) {
            EXPECT_GE(std::get<1>(v.extensions[i - 1]), bytes) << "largest first: " << ext;
        }
    }
    EXPECT_EQ(ext_got, ext_want);
}

}  // namespace

TEST(ViewsAgree, EveryViewGivesDuDiskUsageUnderEveryOptionSet) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    if (!qdt::have_tool("ncdu")) GTEST_SKIP() << "ncdu is not installed";
    if (sh(AS_NOBODY + std::string("true")).status != 0) GTEST_SKIP() << "cannot run as nobody";
    qdt::TempDir dir;
    make_tree(dir);
    const std::string fx = dir / "fx";
    dir.mkdir("out");
    ASSERT_EQ(chmod((dir / "out").c_str(), 0777), 0);
    std::vector<Row> rows = {
        {"plain", {}, {}, -1, 0, {}, ""},
        {"--exclude",
         {"--exclude", "node_modules", "--exclude", fx + "/projects/app/build"},
         {"--exclude=node_modules", "--exclude=" + fx + "/projects/app/build"},
         -1,
         0,
         {"projects/app/node_modules", "projects/app/build"},
         ""},
        {"-d 2", {"-d", "2"}, {}, 2, 0, {}, ""},
        {"--read-depth 2", {"--read-depth", "2"}, {}, -1, 2, {}, ""},
        {"-x", {"-x"}, {"-x"}, -1, 0, {}, "mnt"},
    };
    // --read-depth 2 lists the directories two levels down and reads none of
    // them; du leaves out what they hold when told to exclude everything
    // below each.
    for (const std::string& line : lines_of(sh("find " + quote(fx) + " -mindepth 2 -maxdepth 2 -type d").out))
        rows[3].du.push_back("--exclude=" + line + "/*");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<qdt::Mount> mount;
        if (!row.other_fs.empty()) {
            dir.mkdir("fx/" + row.other_fs);
            mount = std::make_unique<qdt::Mount>("qd-views", fx + "/" + row.other_fs, "tmpfs", 0, "size=8m,mode=0755");
            if (!mount->ok()) {
                std::cerr << "[ SKIPPED  ] row " << row.name << ": cannot mount a tmpfs here\n";
                continue;
            }
            dir.file("fx/" + row.other_fs + "/inside/file", 100000);
        }
        Truth truth = truth_of(fx, row);
        ASSERT_FALSE(truth.usage.empty());
        std::string cmd = AS_NOBODY + quote(PROGRAM);
        for (const std::string& a : row.args) cmd += " " + quote(a);
        cmd += " --json --top 3 --top 1000 --extensions --export-ncdu " + quote(dir / "out/export.json") + " --html " +
               quote(dir / "out/page.html") + " " + quote(fx);
        Outcome run = sh(cmd);
        EXPECT_EQ(run.status, 1) << run.err;  // the private folder
        EXPECT_NE(run.err.find("could not be read: " + fx + "/private: Permission denied"), std::string::npos)
            << run.err;
        Outcome ncdu = sh("ncdu --ignore-config -f " + quote(dir / "out/export.json") + " -0 -o -");
        EXPECT_EQ(ncdu.status, 0) << "ncdu cannot read the export: " << ncdu.err;
        std::vector<std::string> browser_args = row.args;
        browser_args.push_back(fx);
        std::string rows_text;
        ASSERT_TRUE(as_nobody([&] { return browser_rows(browser_args); }, &rows_text)) << rows_text;
        std::vector<std::string> docs = lines_of(run.out);
        ASSERT_EQ(docs.size(), 4u) << run.out;
        // --top N is the first N of every file, as far as sizes tell (equal
        // sizes come in no promised order).
        std::string top3 = docs[1];
        docs.erase(docs.begin() + 1);
        View json = json_view(fx, docs);
        View first3 = json_view(fx, {docs[0], top3, docs[2]});
        ASSERT_GE(json.top.size(), 3u);
        ASSERT_EQ(first3.top.size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(first3.top[i].second, json.top[i].second) << i;
            EXPECT_NE(std::find(json.top.begin(), json.top.end(), first3.top[i]), json.top.end()) << i;
        }
        View views[] = {json, View{qdt::ncdu_view(ncdu.out), {}, false, {}, {}, false},
                        treemap_view(qdt::read_file(dir / "out/page.html")), browser_view(rows_text)};
        const char* names[] = {"json", "ncdu", "treemap", "browser"};
        for (size_t i = 0; i < std::size(views); i++) {
            check_tree(row, truth, names[i], views[i]);
            if (views[i].has_entries && i != 3) check_entries(row, views[3], names[i], views[i]);
            if (views[i].has_reports) check_reports(row, truth, names[i], views[i]);
        }
        // -d prints the directories du -d prints.
        if (row.print_depth >= 0) {
            std::set<std::string> printed, du_printed;
            for (const auto& [rel, bytes] : json.tree.usage) printed.insert(rel.empty() ? fx : fx + "/" + rel);
            Outcome du = sh(AS_NOBODY + std::string("du -B1 -d ") + std::to_string(row.print_depth) + " " + quote(fx));
            for (const std::string& line : lines_of(du.out)) du_printed.insert(line.substr(line.find('\t') + 1));
            EXPECT_EQ(printed, du_printed);
        }
        // The two lists of largest files name the same files in the same order.
        EXPECT_EQ(json.top, views[3].top);
        EXPECT_EQ(json.extensions, views[3].extensions);
        if (mount) {
            // A tmpfs below PATH is not entered even without -x: what is in
            // it lives in memory, so the plain scan agrees with du -x.
            Outcome plain = sh(AS_NOBODY + quote(PROGRAM) + " --summary " + quote(fx));
            EXPECT_NE(plain.out.find("\"disk_usage\":" + std::to_string(truth.usage[""]) + ","), std::string::npos)
                << plain.out;
            mount.reset();
            ASSERT_EQ(rmdir((fx + "/" + row.other_fs).c_str()), 0);
        }
    }
}

// Two exports of one place, merged: each tree is named by its file, and `i`
// on an entry in either says which file it came from.
TEST(ViewsAgree, MergedFilesSayWhichFileAnEntryCameFrom) {
    if (!qdt::have_tool("tmux")) GTEST_SKIP() << "tmux is not installed";
    qdt::TempDir dir;
    dir.file("srv/logs/app.log", 30000);
    const std::string web1 = dir / "web1.json", web2 = dir / "web2.json";
    ASSERT_EQ(sh(quote(PROGRAM) + " --export-ncdu " + quote(web1) + " " + quote(dir / "srv")).status, 0);
    dir.file("srv/logs/app.log", 90000);
    ASSERT_EQ(sh(quote(PROGRAM) + " --export-ncdu " + quote(web2) + " " + quote(dir / "srv")).status, 0);
    qdt::Tmux t(160, 20);
    ASSERT_TRUE(t.ok());
    t.run("clear; " + quote(PROGRAM) + " -f " + quote(web1) + " -f " + quote(web2) + "; echo \"rc=$?\"");
    t.wait_for("(2 files)");
    // The larger tree, web2's, is first; its logs folder inside.
    t.keys("Enter");
    t.wait_for("(2 files)/" + web2 + ": ");
    t.keys("i");
    std::string s = t.wait_for("From ");
    EXPECT_NE(s.find("From                " + web2 + "\n"), std::string::npos) << s;
    t.keys("Space");
    t.wait_gone("From ");
    t.keys("h j i");
    s = t.wait_for("From ");
    EXPECT_NE(s.find("From                " + web1 + "\n"), std::string::npos) << s;
    t.keys("Space");
    t.wait_gone("From ");
    t.keys("q");
    t.wait_for("rc=0");
}
