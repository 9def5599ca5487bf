#include "fixture.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "quindaro_disk.h"

namespace qdt {

namespace {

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

int make_readable(const char* path, const struct stat* st, int type, struct FTW*) {
    if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | 0700);
    return 0;
}

int remove_one(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qd-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

void TempDir::mkdir(const std::string& rel) const { mkdir_p(path_ + "/" + rel); }

void TempDir::file(const std::string& rel, uint64_t size, bool sparse) const {
    std::string path = path_ + "/" + rel;
    mkdir_p(parent_of(path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
    if (sparse) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("ftruncate " + path);
    } else {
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
    if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

void remove_tree(const std::string& path) {
    nftw(path.c_str(), make_readable, 64, FTW_PHYS);
    nftw(path.c_str(), remove_one, 64, FTW_DEPTH | FTW_PHYS);
}

int wait_for_scan(int scan_id) {
    for (;;) {
        int state = disk_scan_status(scan_id);
        if (state != QD_SCAN_PENDING && state != QD_SCAN_RUNNING) return state;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace qdt
