// Contracts of the shared object towards its host: unloading while a scan
// runs, and pseudo file systems found however the host spells the root.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "fixture.hpp"
#include "quindaro_disk.h"

namespace {

const std::string LIBRARY = std::string(QD_BUILD_DIR) + "/libquindaro_disk.so";

// Runs `body` in a child process: its exit status, or 128 + the signal.
int in_child(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) _exit(body());
    return qdt::wait_status(pid);
}

// Concatenation through one buffer (GCC 12 warns falsely on chains of `+`).
std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out.append(p);
    return out;
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

// The library stays mapped after dlclose, so a scan still running on its own
// threads finishes there instead of jumping into unmapped code.
TEST(LibraryContracts, DlcloseWhileAScanRunsLeavesTheHostRunning) {
    qdt::TempDir dir;
    for (int d = 0; d < 100; d++)
        for (int f = 0; f < 20; f++) dir.file(cat({"d", std::to_string(d), "/f", std::to_string(f)}), 10);
    int status = in_child([&] {
        void* lib = dlopen(LIBRARY.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return 2;
        auto scan = reinterpret_cast<int (*)(const char*, int, int)>(dlsym(lib, "disk_scan"));
        if (!scan) return 2;
        int ids[4];
        for (int& id : ids)
            if ((id = scan(dir.path().c_str(), 0, 0)) < 0) return 3;
        if (dlclose(lib) != 0) return 4;
        // Still mapped: asking for it without loading finds it.
        if (!dlopen(LIBRARY.c_str(), RTLD_NOW | RTLD_NOLOAD)) return 5;
        // Loaded again, it is the same copy, whose scans ran on meanwhile.
        void* again = dlopen(LIBRARY.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!again) return 2;
        auto status_of = reinterpret_cast<int (*)(int)>(dlsym(again, "disk_scan_status"));
        auto result = reinterpret_cast<const char* (*)(int)>(dlsym(again, "disk_scan_result"));
        auto release = reinterpret_cast<void (*)(int)>(dlsym(again, "disk_free"));
        if (!status_of || !result || !release) return 2;
        for (int id : ids) {
            int state;
            while ((state = status_of(id)) == QD_SCAN_PENDING || state == QD_SCAN_RUNNING) usleep(1000);
            const char* doc = state == QD_SCAN_DONE ? result(id) : nullptr;
            if (!doc || !strstr(doc, "\"total_files\":2000,")) return 6;
            release(id);
        }
        return 0;
    });
    EXPECT_EQ(status, 0) << "2-4: setup, 5: the library was unmapped, 6: a scan was lost, 128+n: signal n";
}

// A root under a pseudo prefix is listed, and its subdirectories are not
// entered, whatever spelling leads there; the report names the root exactly
// as the host passed it.
TEST(LibraryContracts, PseudoRootsAreTreatedAlikeHoweverSpelled) {
    struct Case {
        const char* cwd;
        const char* path;
        const char* real;  // where it leads
        int64_t type;      // the file system that must be there
    };
    const Case cases[] = {
        {"/", "/proc", "/proc", 0x9fa0}, {"/", "//proc", "/proc", 0x9fa0},    {"/", "/proc/.", "/proc", 0x9fa0},
        {"/", "proc", "/proc", 0x9fa0},  {"/", "/./sys", "/sys", 0x62656572}, {"/", "//sys/", "/sys", 0x62656572},
        {"/proc", ".", "/proc", 0x9fa0},
    };
    for (const Case& c : cases) {
        if (qdt::fs_type(c.real) != c.type) continue;  // not mounted here
        int status = in_child([&] {
            if (chdir(c.cwd) != 0) return 2;
            int id = disk_scan(c.path, 0, 0);
            if (id < 0) return 3;
            if (qdt::wait_for_scan(id) != QD_SCAN_DONE) return 4;
            const char* text = disk_scan_result(id);
            if (!text) return 5;
            std::string doc = text;
            disk_free(id);
            std::string head = cat({"{\"path\":\"", c.path, "\","});
            if (doc.compare(0, head.size(), head) != 0) return 6;
            // Children listed, none of them entered: one child list, the root's.
            if (count_of(doc, "\"children\":") != 1) return 7;
            if (count_of(doc, "\"is_dir\":true") == 0) return 8;
            return 0;
        });
        EXPECT_EQ(status, 0) << "\"" << c.path << "\" from " << c.cwd
                             << ": 6 root misnamed, 7 a subdirectory entered, 8 nothing listed";
    }
}
