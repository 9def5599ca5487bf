// Fixture builders: real directory trees made by a test and removed after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct qd_entry;
struct qd_scan_result;

struct qdisk_options;

namespace qdt {

// A fresh directory under $TMPDIR (or /tmp), removed with everything below it
// when the object goes out of scope.
class TempDir {
   public:
    TempDir();
    // A fresh directory below `base` instead.
    explicit TempDir(const std::string& base);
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

// A file system mounted for the length of a test and detached after it.
// `ok()` is false when the mount failed (not root, no mount namespace).
class Mount {
   public:
    // mount(2) with these arguments; `flags` e.g. MS_BIND with a source path.
    Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
          const char* options = nullptr);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool ok() const { return ok_; }

   private:
    std::string target_;
    bool ok_;
};

// The statfs type of the file system holding `path`, or 0.
int64_t fs_type(const std::string& path);

// The entry reached from the result's root along the names in `rel`
// ("a/b/c"), or null. An empty `rel` gives the root.
const qd_entry* find_entry(const qd_scan_result* result, const std::string& rel);

// The names of an entry's children in list order.
std::vector<std::string> child_names(const qd_scan_result* result, const qd_entry* dir);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Waits for a child process: its exit status, or 128 + the signal that ended it.
int wait_status(int pid);

// How a run of a program ended and what it wrote.
struct ProgramRun {
    int status = -1;  // exit status, or 128 + the signal that ended it
    std::string out, err;
};

// Runs `program` with `args`, standard input from `in`, both outputs
// captured. `in_child` (may be null) runs in the child just before the
// program starts, to set limits; it ends the child with _exit on failure.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& in = "/dev/null", void (*in_child)(void*) = nullptr,
                       void* child_arg = nullptr);

// Removes a tree, making unreadable directories readable first.
void remove_tree(const std::string& path);

// Waits for a scan started with disk_scan to leave the pending and running
// states, and returns the final state.
int wait_for_scan(int scan_id);

// A scan of `path` started with qdisk_scan (`options` may be null), waited
// for; its id, or the negative code (the test then fails).
int scan_done(const std::string& path, const qdisk_options* options = nullptr);

// The text a qdisk_ call returned ("<null>" for null), released.
std::string take(char* text);

// The number after the first "KEY": in `text` at or after `from`;
// UINT64_MAX when there is none.
uint64_t number_after(const std::string& text, const std::string& key, size_t from = 0);

// A small tree for the second family's hosts: a 1 MiB sparse image, a photo
// with two names (a/p.jpg, b/p.jpg), a text.
struct HostTree {
    TempDir dir;
    HostTree();
};

}  // namespace qdt
