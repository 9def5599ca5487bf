// The reference walker: the system calls a disk-usage scanner cannot avoid,
// and nothing else. It opens each directory with O_DIRECTORY|O_NOATIME,
// reads it with getdents64 into a 32 KiB buffer, calls fstatat with
// AT_SYMLINK_NOFOLLOW for every record that is not DT_DIR, closes it, and sums
// the sizes. Directories at every depth go to one queue shared by N threads;
// no tree is kept. Its time at N = the scanner's pool size is the floor that
// no scanner on this machine can beat by much.
//
//   refwalk [-j N] PATH      N defaults to the pool size: processors, 2..16
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t BUFFER_SIZE = 32768;
constexpr size_t PATH_CAPACITY = 4096;

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    uint16_t d_reclen;
    uint8_t d_type;
    char d_name[];
};

// The shared queue of directory paths (each malloc'd, NUL-terminated).
struct work_queue {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
    std::vector<char*> paths;
    size_t outstanding = 0;  // queued or being read
    size_t waiting = 0;      // threads asleep on `ready`
};

work_queue g_queue;
std::atomic<uint64_t> g_size{0}, g_files{0}, g_dirs{0};

char* pop_path() {
    pthread_mutex_lock(&g_queue.mutex);
    while (g_queue.paths.empty() && g_queue.outstanding > 0) {
        g_queue.waiting++;
        pthread_cond_wait(&g_queue.ready, &g_queue.mutex);
        g_queue.waiting--;
    }
    char* path = nullptr;
    if (!g_queue.paths.empty()) {
        path = g_queue.paths.back();
        g_queue.paths.pop_back();
    }
    pthread_mutex_unlock(&g_queue.mutex);
    return path;
}

// Queues the subdirectories found in one directory and retires that directory.
// Only as many sleepers are woken as there is new work for, so idle threads do
// not stampede on the queue's lock after every directory.
void finish_directory(std::vector<char*>* found) {
    pthread_mutex_lock(&g_queue.mutex);
    for (char* p : *found) g_queue.paths.push_back(p);
    g_queue.outstanding += found->size();
    g_queue.outstanding--;
    if (g_queue.outstanding == 0) {
        pthread_cond_broadcast(&g_queue.ready);
    } else {
        size_t wake = found->size() < g_queue.waiting ? found->size() : g_queue.waiting;
        for (size_t i = 0; i < wake; i++) pthread_cond_signal(&g_queue.ready);
    }
    pthread_mutex_unlock(&g_queue.mutex);
    found->clear();
}

char* join(const char* dir, size_t dir_len, const char* name) {
    size_t name_len = strlen(name);
    if (dir_len + 1 + name_len >= PATH_CAPACITY) return nullptr;
    auto* p = static_cast<char*>(malloc(dir_len + name_len + 2));
    if (!p) return nullptr;
    memcpy(p, dir, dir_len);
    p[dir_len] = '/';
    memcpy(p + dir_len + 1, name, name_len + 1);
    return p;
}

void read_directory(const char* path, char* buf, std::vector<char*>* found, uint64_t* size, uint64_t* files,
                    uint64_t* dirs) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC);
    if (fd < 0) fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    size_t path_len = strlen(path);
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, BUFFER_SIZE);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            if (d->d_type == DT_DIR) {
                (*dirs)++;
                if (char* sub = join(path, path_len, name)) found->push_back(sub);
                continue;
            }
            struct stat st;
            if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {  // DT_UNKNOWN
                (*dirs)++;
                if (char* sub = join(path, path_len, name)) found->push_back(sub);
                continue;
            }
            (*files)++;
            *size += static_cast<uint64_t>(st.st_size);
        }
    }
    close(fd);
}

void* worker(void*) {
    auto* buf = static_cast<char*>(aligned_alloc(8, BUFFER_SIZE));
    std::vector<char*> found;
    uint64_t size = 0, files = 0, dirs = 0;
    while (char* path = pop_path()) {
        read_directory(path, buf, &found, &size, &files, &dirs);
        free(path);
        finish_directory(&found);
    }
    free(buf);
    g_size += size;
    g_files += files;
    g_dirs += dirs;
    return nullptr;
}

int pool_size() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 2 ? 2 : n > 16 ? 16 : static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = pool_size();
    const char* root = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-j") == 0 && i + 1 < argc) threads = atoi(argv[++i]);
        else root = argv[i];
    }
    if (!root || threads < 1) {
        fprintf(stderr, "usage: refwalk [-j N] PATH\n");
        return 2;
    }
    size_t len = strlen(root);
    auto* first = static_cast<char*>(malloc(len + 1));
    memcpy(first, root, len + 1);
    g_queue.paths.push_back(first);
    g_queue.outstanding = 1;
    std::vector<pthread_t> tids(static_cast<size_t>(threads));
    for (pthread_t& t : tids) pthread_create(&t, nullptr, worker, nullptr);
    for (pthread_t& t : tids) pthread_join(t, nullptr);
    printf("{\"total_size\":%lu,\"total_files\":%lu,\"total_dirs\":%lu,\"threads\":%d}\n",
           static_cast<unsigned long>(g_size.load()), static_cast<unsigned long>(g_files.load()),
           static_cast<unsigned long>(g_dirs.load()), threads);
    return 0;
}
