// Fixture builders: real directory trees made by a test and removed after it.
#pragma once

#include <cstdint>
#include <string>

namespace qdt {

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it
// when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // `path()` + "/" + `rel`.
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

    // Creates the directory `rel` and its parents.
    void mkdir(const std::string& rel) const;
    // Creates the file `rel` (parents included) of exactly `size` bytes;
    // sparse when `sparse` is set, so large sizes take no disk space.
    void file(const std::string& rel, uint64_t size, bool sparse = false) const;
    // Creates the symbolic link `rel` pointing at `target`.
    void symlink(const std::string& target, const std::string& rel) const;

private:
    std::string path_;
};

// Removes a tree, making unreadable directories readable first.
void remove_tree(const std::string& path);

// Waits for a scan started with disk_scan to leave the pending and running
// states, and returns the final state.
int wait_for_scan(int scan_id);

}  // namespace qdt
