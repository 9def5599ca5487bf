// The layers of the sources, read from their #include lines: a folder
// includes only folders of layers below it (text < engine < api, formats,
// disk < browser < cli; the public header below them all), and no two modules
// include each other, however long the way round.
#include <dirent.h>
#include <gtest/gtest.h>

// GCC 12 reports std::regex's state as maybe uninitialised under the
// sanitizers (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string SOURCE = QD_SOURCE_DIR;

// A folder's layer; the header include/quindaro_disk.h is "include".
const std::map<std::string, int> LAYER = {
    {"include", 0}, {"text", 1}, {"engine", 2}, {"formats", 3}, {"disk", 3}, {"api", 4}, {"browser", 4}, {"cli", 5},
};

struct Include {
    std::string from, to;  // modules, "folder/stem"
    std::string line;      // where, for the message
};

std::string stem_of(const std::string& file) { return file.substr(0, file.find_last_of('.')); }

bool is_source(const std::string& name) {
    for (const char* ext : {".cpp", ".hpp", ".h", ".c"})
        if (name.size() > strlen(ext) && name.compare(name.size() - strlen(ext), strlen(ext), ext) == 0) return true;
    return false;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
        if (is_source(e->d_name)) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// The quoted name of an `#include "..."` line (blanks allowed around the
// hash), or "" for any other line. Read by hand: GCC 12 warns falsely inside
// std::regex under the sanitizers.
std::string quoted_include(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return "";
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return "";
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return "";
    size_t end = line.find('"', i + 1);
    return end == std::string::npos ? "" : line.substr(i + 1, end - i - 1);
}

// Every quoted include of every source file in `folder` (a path below the
// source tree) whose modules are named by `layer_name`.
void read_includes(const std::string& folder, const std::string& layer_name, std::vector<Include>* out) {
    for (const std::string& file : files_in(SOURCE + "/" + folder)) {
        std::ifstream in(SOURCE + "/" + folder + "/" + file);
        std::string text;
        for (int n = 1; std::getline(in, text); n++) {
            std::string target = quoted_include(text);
            if (target.empty()) continue;
            std::string to;
            if (target == "quindaro_disk.h")
                to = "include/quindaro_disk";
            else if (target.find('/') == std::string::npos)
                to = layer_name + "/" + stem_of(target);  // beside the including file
            else
                to = stem_of(target);
            out->push_back({layer_name + "/" + stem_of(file), to, folder + "/" + file + ":" + std::to_string(n)});
        }
    }
}

std::vector<Include> all_includes() {
    std::vector<Include> out;
    for (const auto& [name, layer] : LAYER) {
        if (name == "include") continue;
        read_includes(name == "cli" ? "cli" : "src/" + name, name, &out);
    }
    return out;
}

std::string folder_of(const std::string& module) { return module.substr(0, module.find('/')); }

// The modules of a cycle in `edges`, or an empty list.
std::vector<std::string> find_cycle(const std::map<std::string, std::set<std::string>>& edges) {
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::vector<std::string> cycle;
    std::function<bool(const std::string&)> visit = [&](const std::string& m) {
        state[m] = 1;
        path.push_back(m);
        auto it = edges.find(m);
        if (it != edges.end()) {
            for (const std::string& next : it->second) {
                if (state[next] == 1) {
                    auto start = std::find(path.begin(), path.end(), next);
                    cycle.assign(start, path.end());
                    cycle.push_back(next);
                    return true;
                }
                if (state[next] == 0 && visit(next)) return true;
            }
        }
        path.pop_back();
        state[m] = 2;
        return false;
    };
    for (const auto& [m, _] : edges)
        if (state[m] == 0 && visit(m)) return cycle;
    return {};
}

TEST(Layers, TheSourcesAreRead) {
    std::vector<Include> includes = all_includes();
    std::set<std::string> folders;
    for (const Include& i : includes) folders.insert(folder_of(i.from));
    // Every layer's folder has sources that include something.
    for (const char* f : {"text", "engine", "api", "formats", "disk", "browser", "cli"})
        EXPECT_TRUE(folders.count(f)) << f;
}

TEST(Layers, NoFolderIncludesALayerAboveOrBesideIt) {
    for (const Include& i : all_includes()) {
        std::string from = folder_of(i.from), to = folder_of(i.to);
        ASSERT_TRUE(LAYER.count(to)) << i.line << ": includes " << i.to << ", in no known folder";
        if (from == to) continue;
        EXPECT_LT(LAYER.at(to), LAYER.at(from)) << i.line << ": " << i.from << " includes " << i.to;
    }
}

TEST(Layers, NoModulesIncludeEachOther) {
    std::map<std::string, std::set<std::string>> edges;
    for (const Include& i : all_includes())
        if (i.from != i.to) edges[i.from].insert(i.to);
    std::vector<std::string> cycle = find_cycle(edges);
    std::string shown;
    for (const std::string& m : cycle) shown += (shown.empty() ? "" : " -> ") + m;
    EXPECT_TRUE(cycle.empty()) << "modules include each other: " << shown;
}

// The checks themselves: a cycle of three is found, a chain is not one.
TEST(Layers, TheCycleFinderFindsLongCycles) {
    EXPECT_EQ(find_cycle({{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}}).size(), 4u);
    EXPECT_TRUE(find_cycle({{"a", {"b", "c"}}, {"b", {"c"}}}).empty());
}

}  // namespace
