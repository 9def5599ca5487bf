/*
 * Builds real directory trees, mounts and child processes for tests, and looks things up in the
 * scan results. A TempDir owns its directory: files and symbolic links get their missing parents
 * through mkdir_p, and the destructor hands the path to remove_tree. Its methods throw when they
 * cannot create what was asked for, whereas a failed mount is only recorded for the test to query.
 * Scans run in the background, so a test waits for the final state before it reads a result.
 */
#include "fixture.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/tree.hpp"
#include "quindaro_disk.h"

namespace qdt {

namespace {

// Creates each prefix that ends before a slash or at the end of the path: a/b/c makes a, a/b and
// a/b/c. Starting at 1 keeps the leading slash of an absolute path from giving an empty prefix.
// EEXIST is accepted, because the upper levels are usually there already.
void mkdir_p(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            std::string part = path.substr(0, i);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
                throw std::runtime_error("mkdir " + part + ": " + strerror(errno));
        }
    }
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Gives the owner full access to a directory and keeps its other permission bits: 0555 becomes
// 0755. FTW_DNR is nftw's type for a directory it could not read. Returning 0 keeps the walk
// going.
int make_readable(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
}

// Returns 0 even when the removal fails, since any other value would stop nftw and leave the rest
// of the tree behind.
int remove_one(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

TempDir::TempDir()
    : TempDir([] {
          // A TMPDIR that is set but empty counts as unset; otherwise the directory would be made
          // directly under /.
          const char* base = getenv("TMPDIR");
          return std::string(base && *base ? base : "/tmp");
      }()) {}

TempDir::TempDir(const std::string& base) {
    std::string tmpl = base + "/qd-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be writable and path_ is
    // taken from it afterwards.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + base);
    path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

void TempDir::mkdir(const std::string& rel) const { mkdir_p(path_ + "/" + rel); }

void TempDir::file(const std::string& rel, uint64_t size, bool sparse) const {
    std::string path = path_ + "/" + rel;
    mkdir_p(parent_of(path));
    // O_TRUNC rewrites an existing file under the same inode, so its other hard links see the new
    // size too.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
    if (sparse) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate " + path);
    } else {
        // Written in blocks of up to 4096 bytes: a size of 5000 takes one write of 4096 and one of
        // 904. A short write is treated as a failure, and size 0 writes nothing.
        std::string block(4096, 'x');
        uint64_t left = size;
        while (left > 0) {
            size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
            if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write " + path);
            left -= n;
        }
    }
    ::close(fd);
}

void TempDir::symlink(const std::string& target, const std::string& rel) const {
    std::string path = path_ + "/" + rel;
    mkdir_p(parent_of(path));
    // The target is stored as given and never resolved, so dangling links and loops can be made.
    if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

Mount::Mount(const std::string& source, const std::string& target, const char* type, unsigned long flags,
             const char* options)
    : target_(target), ok_(::mount(source.c_str(), target.c_str(), type, flags, options) == 0) {}

Mount::~Mount() {
    // Detaches only what this object mounted. MNT_DETACH takes the mount out of the tree at once,
    // even while something still uses it.
    if (ok_) umount2(target_.c_str(), MNT_DETACH);
}

int64_t fs_type(const std::string& path) {
    struct statfs sf {};
    return statfs(path.c_str(), &sf) == 0 ? static_cast<int64_t>(sf.f_type) : 0;
}

const qd_entry* find_entry(const qd_scan_result* result, const std::string& rel) {
    if (!result || !result->root) return nullptr;
    const qd_entry* e = result->root;
    size_t start = 0;
    // Each round matches one name among the children: for a/b the search starts at 0, then 2, and
    // ends at 3. A name that is not found makes e null, which ends the loop and is the result.
    while (e && start < rel.size()) {
        size_t slash = rel.find('/', start);
        std::string name = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        const qd_entry* found = nullptr;
        for (const qd_entry* c = e->first_child; c && !found; c = c->next_sibling)
            if (name == qd_tree_get_name(c, result->name_arena)) found = c;
        e = found;
        start = slash == std::string::npos ? rel.size() : slash + 1;
    }
    return e;
}

std::vector<std::string> child_names(const qd_scan_result* result, const qd_entry* dir) {
    std::vector<std::string> names;
    for (const qd_entry* c = dir ? dir->first_child : nullptr; c; c = c->next_sibling)
        names.push_back(qd_tree_get_name(c, result->name_arena));
    return names;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int wait_status(int pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by signal 9 gives 137, as a shell would report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args, const std::string& in,
                       void (*in_child)(void*), void* child_arg) {
    // Holds the captured output; it must outlive the child and both read_file calls below.
    TempDir io;
    std::string out = io / "out", err = io / "err";
    pid_t pid = fork();
    if (pid == 0) {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child leaves through _exit, so it neither runs the parent's destructors, which would
        // delete io, nor flushes copied stdio buffers. 126 means the redirection failed, 127 that
        // execv did.
        if (i < 0 || o < 0 || e < 0) _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (in_child) in_child(child_arg);
        // The pointers borrow from program and args, which stay alive until execv replaces the
        // process. execv needs the closing null.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProgramRun r;
    r.status = wait_status(pid);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

void remove_tree(const std::string& path) {
    // Access is restored in a first walk, as a directory cannot be emptied without it. The second
    // uses FTW_DEPTH to reach contents before their directory. FTW_PHYS keeps both from following
    // symbolic links out of the tree.
    nftw(path.c_str(), make_readable, 64, FTW_PHYS);
    nftw(path.c_str(), remove_one, 64, FTW_DEPTH | FTW_PHYS);
}

int wait_for_scan(int scan_id) {
    // Polls every millisecond without a time limit, so it returns only once the scan reaches a
    // final state.
    for (;;) {
        int state = disk_scan_status(scan_id);
        if (state != QD_SCAN_PENDING && state != QD_SCAN_RUNNING) return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int scan_done(const std::string& path, const qdisk_options* options) {
    int id = qdisk_scan(path.c_str(), options);
    EXPECT_GE(id, 0) << qdisk_last_error();
    if (id >= 0) {
        EXPECT_EQ(wait_for_scan(id), QD_SCAN_DONE);
    }
    return id;
}

uint64_t number_after(const std::string& text, const std::string& key, size_t from) {
    size_t at = text.find("\"" + key + "\":", from);
    // The 3 covers the two quotes and the colon: for "size":42 at 0 the number starts at 4 + 3 =
    // 7. stoull stops at the first character that is not a digit, and throws if there is no
    // number.
    return at == std::string::npos ? UINT64_MAX : std::stoull(text.substr(at + key.size() + 3));
}

HostTree::HostTree() {
    dir.file("img/disk.img", 1 << 20, true);
    dir.file("a/p.jpg", 30000);
    dir.file("a/n.txt", 100);
    // link does not create parents, so b must exist before the second name is made.
    dir.mkdir("b");
    EXPECT_EQ(link((dir / "a/p.jpg").c_str(), (dir / "b/p.jpg").c_str()), 0);
}

std::string take(char* text) {
    std::string s = text ? text : "<null>";
    qdisk_text_free(text);
    return s;
}

}  // namespace qdt
