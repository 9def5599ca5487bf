// --exclude beside du --exclude and ncdu --exclude, on one fixture: which
// entries each leaves out, for names, wildcards, paths (./x, absolute under
// PATH) and directories only (a trailing "/"). Where du or ncdu differ the
// table says so, and the test holds them to it, so a change in either
// program or in ours shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "json_check.hpp"
#include "tmux.hpp"

namespace {

const std::string PROGRAM = std::string(QD_BUILD_DIR) + "/quindaro-disk";

using Paths = std::set<std::string>;

// The standard output of `command` run by the shell.
std::string output_of(const std::string& command) {
    std::string text;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return text;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    pclose(p);
    return text;
}

// The entries an ncdu-format export lists and does not mark excluded, by
// their path below the root.
void visible_in(const qdt::JsonValue& node, const std::string& prefix, Paths* out) {
    const qdt::JsonValue& info = node.kind == qdt::JsonValue::Array ? node.items[0] : node;
    if (info.get("excluded")) return;
    const qdt::JsonValue* name = info.get("name");
    std::string path = prefix.empty() ? "" : prefix + "/";
    if (name && !prefix.empty()) out->insert(prefix);
    if (node.kind != qdt::JsonValue::Array) return;
    for (size_t i = 1; i < node.items.size(); i++) {
        const qdt::JsonValue& child = node.items[i];
        const qdt::JsonValue& child_info = child.kind == qdt::JsonValue::Array ? child.items[0] : child;
        const qdt::JsonValue* child_name = child_info.get("name");
        if (!child_name) continue;
        visible_in(child, path + child_name->text, out);
    }
}

Paths visible_in_export(std::string text) {
    // The strict reader takes no white space; the exports put line feeds
    // between entries only (a name's own are escaped).
    std::erase(text, '\n');
    qdt::JsonValue doc;
    Paths out;
    std::string error;
    if (!qdt::parse_json(text, &doc, &error) || doc.kind != qdt::JsonValue::Array || doc.items.size() < 4) {
        ADD_FAILURE() << "not an export (" << error << "): " << text.substr(0, 200);
        return out;
    }
    visible_in(doc.items[3], "", &out);
    return out;
}

// du -a lists every entry it counts, each under the root as given.
Paths visible_in_du(const std::string& listing, const std::string& root) {
    Paths out;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start);
        start = end + 1;
        std::string path = line.substr(line.find('\t') + 1);
        if (path.size() > root.size() && path.compare(0, root.size() + 1, root + "/") == 0)
            out.insert(path.substr(root.size() + 1));
    }
    return out;
}

std::string shown(const Paths& paths) {
    std::string s;
    for (const std::string& p : paths) s += " " + p;
    return s;
}

}  // namespace

TEST(ExcludeLikeDuAndNcdu, OneFixtureEveryKindOfPattern) {
    qdt::TempDir dir;
    dir.file("projects/x/f", 10);
    dir.file("a/node_modules/g", 20);
    dir.file("b/node_modules", 30);  // a file of that name
    dir.file("c/main.o", 40);
    dir.file("c/build/out.bin", 50);
    dir.file("top.txt", 60);
    const std::string abs = dir.path();
    const Paths all = {
        "projects",       "projects/x", "projects/x/f", "a",       "a/node_modules",  "a/node_modules/g", "b",
        "b/node_modules", "c",          "c/main.o",     "c/build", "c/build/out.bin", "top.txt"};
    auto without = [&](std::initializer_list<const char*> gone) {
        Paths p = all;
        for (const char* g : gone) p.erase(g);
        return p;
    };
    const struct {
        std::string pattern, root;  // root "." runs in the fixture
        Paths visible;
        bool du_agrees, ncdu_agrees;
    } cases[] = {
        {"node_modules", ".", without({"a/node_modules", "a/node_modules/g", "b/node_modules"}), true, true},
        {"*.o", ".", without({"c/main.o"}), true, true},
        {"c/build", ".", without({"c/build", "c/build/out.bin"}), true, true},
        {"./projects", ".", without({"projects", "projects/x", "projects/x/f"}), true, false},
        {abs + "/projects", abs, without({"projects", "projects/x", "projects/x/f"}), true, true},
        {abs + "/projects", ".", without({"projects", "projects/x", "projects/x/f"}), false, true},
        // Directories only: du and ncdu match a trailing "/" against no name.
        {"node_modules/", ".", without({"a/node_modules", "a/node_modules/g"}), false, false},
        {"./c/build/", ".", without({"c/build", "c/build/out.bin"}), false, false},
    };
    bool have_du = qdt::have_tool("du");
    bool have_ncdu = qdt::have_tool("ncdu");
    for (const auto& c : cases) {
        SCOPED_TRACE("--exclude " + c.pattern + " " + c.root);
        std::string cd = "cd '" + abs + "' && ";
        Paths ours = visible_in_export(
            output_of(cd + "'" + PROGRAM + "' --exclude '" + c.pattern + "' --export-ncdu - '" + c.root + "'"));
        EXPECT_EQ(ours, c.visible) << "ours:" << shown(ours);
        if (have_du) {
            Paths du = visible_in_du(output_of(cd + "du -a --exclude='" + c.pattern + "' '" + c.root + "'"), c.root);
            EXPECT_EQ(du == ours, c.du_agrees) << "du:" << shown(du);
        }
        if (have_ncdu) {
            Paths ncdu = visible_in_export(
                output_of(cd + "ncdu -o- --exclude '" + c.pattern + "' '" + c.root + "' 2>/dev/null"));
            EXPECT_EQ(ncdu == ours, c.ncdu_agrees) << "ncdu:" << shown(ncdu);
        }
    }
}
