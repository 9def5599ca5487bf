// The reference walker: the system calls a disk-usage scanner cannot avoid,
// and nothing else. It opens each directory with O_DIRECTORY|O_NOATIME,
// reads it with getdents64 into a 32 KiB buffer, calls fstatat with
// AT_SYMLINK_NOFOLLOW for every record that is not DT_DIR, closes it, and sums
// the sizes. Directories at every depth go to one queue shared by N threads,
// directories first: a buffer's subdirectories are queued before its files
// are examined, so on a deep tree a level need not wait for its parent's
// files. A buffer of 256 records or more to stat, read while a thread is idle,
// has its fstatat calls shared with the idle threads 32 at a time; no tree is
// kept. Its time at N = the scanner's pool size is the floor that no scanner
// on this machine can beat by much.
//
//   refwalk [-j N] PATH      N defaults to the pool size: processors, 2..16
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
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

constexpr size_t SHARE_MIN = 256;
constexpr size_t SHARE_CHUNK = 32;

// The stats of one buffer offered to idle threads: chunk c is records
// c * SHARE_CHUNK and on; `kind` receives 0 for a file, 1 for a directory,
// 2 for a record that could not be examined.
struct stat_job {
    int fd;
    const linux_dirent64* const* records;
    unsigned char* kind;
    uint64_t* sizes;
    size_t count;
    size_t chunks;
    std::atomic<size_t> next{0}, done{0};
    std::atomic<int> inside{0};
};

void run_chunks(stat_job* job) {
    for (;;) {
        size_t c = job->next.fetch_add(1);
        if (c >= job->chunks) return;
        size_t end = (c + 1) * SHARE_CHUNK < job->count ? (c + 1) * SHARE_CHUNK : job->count;
        for (size_t i = c * SHARE_CHUNK; i < end; i++) {
            struct stat st;
            if (fstatat(job->fd, job->records[i]->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                job->kind[i] = 2;
            } else {
                job->kind[i] = S_ISDIR(st.st_mode) ? 1 : 0;
                job->sizes[i] = static_cast<uint64_t>(st.st_size);
            }
        }
        job->done.fetch_add(1);
    }
}

// The shared queue of directory paths (each malloc'd, NUL-terminated).
struct work_queue {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ready = PTHREAD_COND_INITIALIZER;
    std::vector<char*> paths;
    size_t outstanding = 0;          // queued or being read
    std::atomic<size_t> waiting{0};  // threads asleep on `ready`; changed under `mutex`
    stat_job* job = nullptr;         // stats offered to idle threads
};

work_queue g_queue;
std::atomic<uint64_t> g_size{0}, g_files{0}, g_dirs{0};

char* pop_path() {
    pthread_mutex_lock(&g_queue.mutex);
    while (g_queue.paths.empty() && g_queue.outstanding > 0) {
        stat_job* job = g_queue.job;
        if (job && job->next.load() < job->chunks) {
            job->inside.fetch_add(1);
            pthread_mutex_unlock(&g_queue.mutex);
            run_chunks(job);
            job->inside.fetch_sub(1);
            pthread_mutex_lock(&g_queue.mutex);
            continue;
        }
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

// Queues the subdirectories found so far and, when `done`, retires the
// directory they were found in. Only as many sleepers are woken as there is
// new work for, so idle threads do not stampede on the queue's lock.
void publish(std::vector<char*>* found, bool done) {
    if (found->empty() && !done) return;
    pthread_mutex_lock(&g_queue.mutex);
    for (char* p : *found) g_queue.paths.push_back(p);
    g_queue.outstanding += found->size();
    if (done) g_queue.outstanding--;
    if (g_queue.outstanding == 0) {
        pthread_cond_broadcast(&g_queue.ready);
    } else {
        size_t waiting = g_queue.waiting.load();
        size_t wake = found->size() < waiting ? found->size() : waiting;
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

// Offers the stats of `count` records to idle threads and takes part; false
// when another offer is open.
bool share_stats(stat_job* job, int fd, const linux_dirent64* const* records, unsigned char* kind, uint64_t* sizes,
                 size_t count) {
    job->fd = fd;
    job->records = records;
    job->kind = kind;
    job->sizes = sizes;
    job->count = count;
    job->chunks = (count + SHARE_CHUNK - 1) / SHARE_CHUNK;
    job->next.store(0);
    job->done.store(0);
    job->inside.store(0);
    pthread_mutex_lock(&g_queue.mutex);
    if (g_queue.job) {
        pthread_mutex_unlock(&g_queue.mutex);
        return false;
    }
    g_queue.job = job;
    size_t idle = g_queue.waiting.load();
    size_t wake = job->chunks - 1 < idle ? job->chunks - 1 : idle;
    for (size_t i = 0; i < wake; i++) pthread_cond_signal(&g_queue.ready);
    pthread_mutex_unlock(&g_queue.mutex);
    run_chunks(job);
    while (job->done.load() < job->chunks) sched_yield();
    pthread_mutex_lock(&g_queue.mutex);
    g_queue.job = nullptr;
    pthread_mutex_unlock(&g_queue.mutex);
    while (job->inside.load() > 0) sched_yield();
    return true;
}

void read_directory(const char* path, char* buf, std::vector<char*>* found, uint64_t* size, uint64_t* files,
                    uint64_t* dirs) {
    static thread_local const linux_dirent64* records[BUFFER_SIZE / sizeof(linux_dirent64)];
    static thread_local unsigned char kind[BUFFER_SIZE / sizeof(linux_dirent64)];
    static thread_local uint64_t sizes[BUFFER_SIZE / sizeof(linux_dirent64)];
    static thread_local stat_job job;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC);
    if (fd < 0) fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    size_t path_len = strlen(path);
    for (;;) {
        long n = syscall(SYS_getdents64, fd, buf, BUFFER_SIZE);
        if (n <= 0) break;
        // Directories first: the buffer's subdirectories go to the other
        // threads before its files are examined.
        size_t count = 0;
        for (long off = 0; off < n;) {
            const auto* d = reinterpret_cast<const linux_dirent64*>(buf + off);
            off += d->d_reclen;
            const char* name = d->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            if (d->d_type != DT_DIR) {
                records[count++] = d;
                continue;
            }
            (*dirs)++;
            if (char* sub = join(path, path_len, name)) found->push_back(sub);
        }
        publish(found, false);
        found->clear();
        if (count >= SHARE_MIN && g_queue.waiting.load(std::memory_order_relaxed) > 0 &&
            share_stats(&job, fd, records, kind, sizes, count)) {
            for (size_t i = 0; i < count; i++) {
                if (kind[i] == 1) {  // DT_UNKNOWN
                    (*dirs)++;
                    if (char* sub = join(path, path_len, records[i]->d_name)) found->push_back(sub);
                } else if (kind[i] == 0) {
                    (*files)++;
                    *size += sizes[i];
                }
            }
            continue;
        }
        for (size_t i = 0; i < count; i++) {
            const char* name = records[i]->d_name;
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
        publish(&found, true);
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
        if (strcmp(argv[i], "-j") == 0 && i + 1 < argc)
            threads = atoi(argv[++i]);
        else
            root = argv[i];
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
