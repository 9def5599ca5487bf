// The shared object as a host sees it: exactly the seven functions exported,
// loadable with dlopen, and able to scan through them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "fixture.hpp"

namespace {

const std::string LIBRARY = std::string(QD_BUILD_DIR) + "/libquindaro_disk.so";

// Gives the command's standard output only. The exit status is dropped and a failed popen yields
// "", so a caller sees failure only through the text it gets back.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// "total_size":N from a tree report.
uint64_t json_number(const std::string& json, const std::string& key) {
    // The quotes and the colon are part of the search, so a longer key ending in the same word
    // does not match. The first occurrence counts, which in a tree report is expected to be the
    // root's. They also make the 3 added to the key's length: for total_size the number starts 13
    // characters on, and stoull stops at the comma after it.
    size_t at = json.find("\"" + key + "\":");
    // A missing key becomes a value no expectation here uses, so the comparison fails and prints
    // the document.
    if (at == std::string::npos) return UINT64_MAX;
    return std::stoull(json.substr(at + key.size() + 3));
}

}  // namespace

// The seven calls of the first release in the first version node, every
// call of the second family (and nothing else) in the second node or, for
// the calls added since, the third.
TEST(Library, ExportsTheSevenFunctionsAndTheSecondFamilyOnly) {
    // -D reads the dynamic symbols, the ones a host can bind to, and --defined-only drops those
    // the library itself imports. With 2>&1 an error from nm appears in the failure message.
    std::string listing = run("nm -D --defined-only '" + LIBRARY + "' 2>&1");
    std::set<std::string> first, second, third, others;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string value, type, name;
        if (!(fields >> value >> type >> name)) continue;
        if (type == "A") continue;  // the version node, not a symbol of the code
        // "disk_scan@@QUINDARO_DISK_1" splits into "disk_scan" and "QUINDARO_DISK_1". Without "@@"
        // the whole name is kept and the version is empty, so the symbol ends up in `others` and
        // fails the test.
        size_t at = name.find("@@");
        std::string plain = name.substr(0, at), version = at == std::string::npos ? "" : name.substr(at + 2);
        if (type == "T" && version == "QUINDARO_DISK_1") {
            first.insert(plain);
        } else if (type == "T" && version == "QUINDARO_DISK_2" && plain.rfind("qdisk_", 0) == 0) {
            second.insert(plain);
        } else if (type == "T" && version == "QUINDARO_DISK_3" && plain.rfind("qdisk_", 0) == 0) {
            third.insert(plain);
        } else {
            others.insert(name);
        }
    }
    EXPECT_EQ(first, (std::set<std::string>{"disk_scan", "disk_scan_status", "disk_scan_cancel", "disk_free",
                                            "disk_scan_result", "disk_get_top", "disk_get_extensions"}))
        << listing;
    // A lower bound, so the second family may grow without a change here, while the first set must
    // match exactly.
    EXPECT_GE(second.size(), 20u) << listing;
    EXPECT_TRUE(second.count("qdisk_version") && second.count("qdisk_scan") && second.count("qdisk_import"));
    EXPECT_TRUE(third.count("qdisk_import_files") && third.count("qdisk_compare_named") &&
                !second.count("qdisk_reading"));
    EXPECT_TRUE(others.empty()) << listing;
}

TEST(Library, LoadsThroughDlopenAndScans) {
    qdt::TempDir dir;
    dir.file("a.txt", 1000);
    dir.file("sub/b.bin", 234);
    dir.file("sub/deeper/c", 5);
    void* lib = dlopen(LIBRARY.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto scan = reinterpret_cast<int (*)(const char*, int, int)>(dlsym(lib, "disk_scan"));
    auto status = reinterpret_cast<int (*)(int)>(dlsym(lib, "disk_scan_status"));
    auto cancel = reinterpret_cast<void (*)(int)>(dlsym(lib, "disk_scan_cancel"));
    auto release = reinterpret_cast<void (*)(int)>(dlsym(lib, "disk_free"));
    auto result = reinterpret_cast<const char* (*)(int)>(dlsym(lib, "disk_scan_result"));
    auto top = reinterpret_cast<const char* (*)(int, int)>(dlsym(lib, "disk_get_top"));
    auto extensions = reinterpret_cast<const char* (*)(int)>(dlsym(lib, "disk_get_extensions"));
    ASSERT_TRUE(scan && status && cancel && release && result && top && extensions);
    // Internal names stay hidden.
    EXPECT_EQ(dlsym(lib, "qd_scanner_scan"), nullptr);
    // The same function under its C++ mangled name, since a lookup by the plain name would miss it
    // even if it were exported.
    EXPECT_EQ(dlsym(lib, "_Z15qd_scanner_scanPK15qd_scan_options"), nullptr);
    EXPECT_EQ(dlsym(lib, "g_scans"), nullptr);

    int id = scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    int state;
    // Polls without sleeping; any state other than 0 or 1 ends the loop, so a failed scan is
    // caught by the assertion below.
    while ((state = status(id)) == 0 || state == 1) {
    }
    ASSERT_EQ(state, 2);
    // Cancelling a finished scan must change nothing: the state stays 2 and the result can still
    // be fetched.
    cancel(id);
    EXPECT_EQ(status(id), 2);
    const char* json = result(id);
    ASSERT_NE(json, nullptr);
    // 1000 + 234 + 5 = 1239 bytes; the two directories are sub and sub/deeper, without the root.
    EXPECT_EQ(json_number(json, "total_size"), 1239u) << json;
    EXPECT_EQ(json_number(json, "total_files"), 3u) << json;
    EXPECT_EQ(json_number(json, "total_dirs"), 2u) << json;
    EXPECT_NE(top(id, 2), nullptr);
    EXPECT_NE(extensions(id), nullptr);
    release(id);
    // A released id answers like 99, which was never handed out.
    EXPECT_EQ(status(id), -1);
    EXPECT_EQ(status(99), -1);
    EXPECT_EQ(scan(nullptr, 0, 0), -1);
    dlclose(lib);
}
