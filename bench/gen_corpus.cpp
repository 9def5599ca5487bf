// Builds the benchmark corpora, deterministically from a seed.
//
//   gen_corpus synthetic DIR [--entries N] [--seed S] [--threads T]
//   gen_corpus deep DIR [--seed S]
//
// synthetic: a tree shaped like a real file system. The root has about 12
// subdirectories, the mean fan-out falls with depth, and below depth 2 the
// counts spread lognormally; nothing lies deeper than 12 levels. A few flat
// directories hold 10,000 to 50,000 files each. File sizes are heavy-tailed
// (lognormal body, Pareto tail) and every file is sparse, made by ftruncate,
// so the corpus takes inodes but almost no blocks. Names carry a mix of
// common extensions; some entries are symbolic links. Every name counts
// towards N, the root excepted.
//
// deep: 3 chains of 400 nested directories with 80 small files at each level.
//
// DIR must not exist yet. The same seed always gives the same names, sizes
// and shape; only the inode numbers and the order on disk differ.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// splitmix64: small, fast, and the same everywhere.
struct rng {
    // The whole state is this one word, so equal seeds give equal sequences and any seed will do,
    // zero included.
    uint64_t s;
    uint64_t next() {
        // The step is odd, so the state passes through all 2^64 values before it repeats.
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly. The result lies in [0, 1) and
    // never reaches 1, which file_size relies on when it divides by a power of 1 - uniform().
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    double normal() {
        // The Box-Muller transform: two uniform draws give one standard normal value.
        double u1 = uniform(), u2 = uniform();
        // uniform() can return 0, whose logarithm is minus infinity.
        if (u1 < 1e-300) u1 = 1e-300;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    }
    // For n = 0 the result is 0 and nothing is drawn, so the sequence does not advance.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

// A directory is known by its index in the plan vector: `parent` and file_job's `dir` are such
// indices, so the vector must not be reordered. plan_dirs leaves the two counts at 0 and
// plan_files fills them in.
struct dir_plan {
    int32_t parent;  // -1 for the root
    int32_t depth;
    std::string path;  // relative to the corpus root; "" for the root
    uint32_t files;
    uint32_t links;
};

// A slice of one directory's files, small enough for several threads to work on a large directory
// together.
struct file_job {
    int32_t dir;
    uint32_t first;  // index of the first file of this job within the directory
    uint32_t count;
};

constexpr int MAX_DEPTH = 12;
// Mean number of subdirectories of a directory at each depth.
constexpr double MEAN_SUBDIRS[MAX_DEPTH + 1] = {12, 9, 7, 3.0, 2.2, 1.6, 1.2, 0.9, 0.7, 0.5, 0.4, 0.3, 0};
// Together 108,000 files, which every synthetic corpus must have room for.
constexpr uint32_t FLAT_DIR_FILES[] = {10000, 18000, 30000, 50000};
// Share of all entries that are symbolic links: 5,000 of 1,000,000.
constexpr double LINK_SHARE = 0.005;

// The two empty strings give about one file in twenty no extension. The table's length is the
// modulus of the draw, so adding an entry changes the names a seed produces.
const char* const EXTENSIONS[] = {".c",    ".h",    ".cpp",   ".hpp", ".py",   ".js",  ".ts",  ".json", ".txt", ".md",
                                  ".html", ".css",  ".png",   ".jpg", ".svg",  ".gif", ".so",  ".o",    ".a",   ".gz",
                                  ".xz",   ".zip",  ".log",   ".xml", ".yml",  ".pdf", ".mp3", ".mp4",  ".deb", ".rs",
                                  ".go",   ".java", ".class", ".sh",  ".conf", ".db",  ".pyc", ".mo",   "",     ""};
constexpr int EXTENSION_COUNT = sizeof(EXTENSIONS) / sizeof(EXTENSIONS[0]);
const char* const STEMS[] = {"data",   "index", "main",   "util",   "test",  "config", "readme",
                             "image",  "build", "module", "core",   "lib",   "cache",  "report",
                             "backup", "page",  "item",   "note",   "track", "photo",  "doc",
                             "src",    "log",   "part",   "shared", "view",  "model",  "api"};
constexpr int STEM_COUNT = sizeof(STEMS) / sizeof(STEMS[0]);

// The term -sigma²/2 cancels the lognormal's upward bias, so the average count stays `mean`
// whatever the sigma.
uint32_t lognormal_count(rng* r, double mean, double sigma) {
    if (mean <= 0) return 0;
    double v = mean * std::exp(sigma * r->normal() - sigma * sigma / 2);
    auto n = static_cast<uint32_t>(v);
    // A value of 2.3 gives 2, and 3 in three cases out of ten.
    if (r->uniform() < v - n) n++;  // stochastic rounding keeps the mean
    return n;
}

// Heavy-tailed file size: mostly small, a lognormal body around 4 KiB, and a
// Pareto tail that reaches gigabytes.
uint64_t file_size(rng* r) {
    if (r->uniform() < 0.03) return 0;
    // A Pareto tail of exponent 1.1 that starts at 1 MiB: a draw of 0.5 gives about 1.88 MiB. The
    // cap is applied to the double, before the conversion to an integer.
    if (r->uniform() < 0.02) {
        double v = 1048576.0 / std::pow(1.0 - r->uniform(), 1.0 / 1.1);
        return v > 8.0e9 ? 8000000000ull : static_cast<uint64_t>(v);
    }
    // The median is 4096 bytes; one standard deviation above it is e² times as much, about 30 KB.
    double v = std::exp(std::log(4096.0) + 2.0 * r->normal());
    return v > 1.0e9 ? 1000000000ull : static_cast<uint64_t>(v);
}

// The stems hold no digits, so the index alone keeps siblings apart. File and link names contain
// an underscore and these do not, so the kinds cannot collide either.
std::string dir_name(rng* r, uint32_t index) {
    char buf[64];
    snprintf(buf, sizeof buf, "%s%u", STEMS[r->below(STEM_COUNT)], index);
    return buf;
}

// Name and size depend on nothing but the seed, the directory and the index. Threads can therefore
// create files in any order with the same outcome, and make_links can work out the name of a file
// without looking for it.
std::string file_name(uint64_t seed, int32_t dir, uint32_t index, uint64_t* size) {
    // The index fills the low 32 bits and the directory the high ones, so within one seed no two
    // files share a starting state.
    rng r{seed ^ (static_cast<uint64_t>(dir) << 32) ^ index};
    r.next();
    char buf[96];
    const char* ext = EXTENSIONS[r.below(EXTENSION_COUNT)];
    snprintf(buf, sizeof buf, "%s_%u%s", STEMS[r.below(STEM_COUNT)], index, ext);
    *size = file_size(&r);
    return buf;
}

// The vector is its own work list: it grows while the loop walks it, breadth first. Each parent
// thus stands before its children, an order make_synthetic needs for mkdir.
void plan_dirs(std::vector<dir_plan>* dirs, rng* r) {
    dirs->push_back({-1, 0, "", 0, 0});
    for (size_t i = 0; i < dirs->size(); i++) {
        int32_t depth = (*dirs)[i].depth;
        if (depth >= MAX_DEPTH) continue;
        double mean = MEAN_SUBDIRS[depth];
        // The top three levels vary by only a quarter around the mean, so the tree cannot die out
        // early: the root gets 9 to 15 subdirectories. Deeper levels may well get none.
        uint32_t n =
            depth < 3 ? static_cast<uint32_t>(mean * (0.75 + 0.5 * r->uniform()) + 0.5) : lognormal_count(r, mean, 1.0);
        for (uint32_t k = 0; k < n; k++) {
            // A copy, not a reference: push_back may move the vector's elements.
            std::string base = (*dirs)[i].path;
            std::string path = base.empty() ? dir_name(r, k) : base + "/" + dir_name(r, k);
            dirs->push_back({static_cast<int32_t>(i), depth + 1, path, 0, 0});
        }
    }
}

// Spreads the files over the directories by lognormal weights so that the
// entries add up to `entries` exactly.
bool plan_files(std::vector<dir_plan>* dirs, rng* r, uint64_t entries) {
    uint64_t names = dirs->size() - 1;
    std::vector<size_t> flat;
    for (uint32_t f : FLAT_DIR_FILES) {
        // Never picks the root, which is index 0. The same directory may be drawn twice, and its
        // counts then add up.
        size_t d = 1 + r->below(dirs->size() - 1);
        (*dirs)[d].files += f;
        names += f;
        flat.push_back(d);
    }
    auto links = static_cast<uint64_t>(static_cast<double>(entries) * LINK_SHARE);
    // Must come before the subtraction, which is unsigned and would wrap around to a huge count.
    if (names + links > entries) return false;
    uint64_t rest = entries - names - links;
    std::vector<double> weight(dirs->size());
    double total = 0;
    for (size_t i = 0; i < dirs->size(); i++) {
        weight[i] = std::exp(1.2 * r->normal());
        total += weight[i];
    }
    uint64_t given = 0;
    for (size_t i = 0; i < dirs->size(); i++) {
        // Rounds down, so some files are left over: 10 files over three equal weights give 3 each.
        auto n = static_cast<uint64_t>(static_cast<double>(rest) * weight[i] / total);
        (*dirs)[i].files += static_cast<uint32_t>(n);
        given += n;
    }
    // Hands out the remainder one file at a time, which makes the total exact.
    for (; given < rest; given++) (*dirs)[r->below(dirs->size())].files++;
    for (uint64_t k = 0; k < links; k++) (*dirs)[r->below(dirs->size())].links++;
    return true;
}

// Returns a descriptor that the caller must close, or -1 with errno set.
int open_dir(const std::string& root, const dir_plan& d) {
    std::string p = d.path.empty() ? root : root + "/" + d.path;
    return open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Creates files `first` to `first + count - 1` and stops at the first error, leaving those already
// made. The directory descriptor stays the caller's.
bool make_files(int dirfd, uint64_t seed, int32_t dir, uint32_t first, uint32_t count) {
    for (uint32_t k = first; k < first + count; k++) {
        uint64_t size;
        std::string name = file_name(seed, dir, k, &size);
        int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            fprintf(stderr, "gen_corpus: %s: %s\n", name.c_str(), strerror(errno));
            return false;
        }
        // Sets the length without writing any data, which keeps the file sparse. A new file is
        // already empty, so size 0 needs no call.
        if (size > 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
            fprintf(stderr, "gen_corpus: truncate %s: %s\n", name.c_str(), strerror(errno));
            close(fd);
            return false;
        }
        close(fd);
    }
    return true;
}

// Links point at files and directories close by; one in ten dangles.
bool make_links(int dirfd, const std::vector<dir_plan>& dirs, uint64_t seed, int32_t dir) {
    // A generator of its own for each directory, so the links do not depend on which thread gets
    // there first.
    rng r{seed * 31 + static_cast<uint64_t>(dir)};
    for (uint32_t k = 0; k < dirs[dir].links; k++) {
        char name[64];
        snprintf(name, sizeof name, "link_%u", k);
        std::string target;
        // 0 dangles, 1 to 3 point at a directory and 4 to 9 at a file of the same directory.
        // Without files there is nothing to name, so those cases take the directory too.
        uint64_t pick = r.below(10);
        if (pick == 0) {
            target = "missing_target";
        } else if (pick < 4 || dirs[dir].files == 0) {
            // The root links to itself, since its parent lies outside the corpus.
            target = dirs[dir].parent >= 0 ? ".." : ".";
        } else {
            uint64_t size;
            // The file may not have been created yet by another job; symlinkat does not need its
            // target to exist.
            target = file_name(seed, dir, static_cast<uint32_t>(r.below(dirs[dir].files)), &size);
        }
        if (symlinkat(target.c_str(), dirfd, name) != 0) {
            fprintf(stderr, "gen_corpus: symlink %s: %s\n", name, strerror(errno));
            return false;
        }
    }
    return true;
}

// Plans everything on one thread from one generator before touching the disk, so the shape does
// not depend on `threads` and a count that is too small leaves nothing behind.
int make_synthetic(const std::string& root, uint64_t entries, uint64_t seed, unsigned threads) {
    rng r{seed};
    std::vector<dir_plan> dirs;
    plan_dirs(&dirs, &r);
    if (!plan_files(&dirs, &r, entries)) {
        fprintf(stderr, "gen_corpus: %lu entries are too few for this shape\n", static_cast<unsigned long>(entries));
        return 1;
    }
    // Makes all directories before any worker starts, so a job never waits for another.
    for (const dir_plan& d : dirs) {
        std::string p = d.path.empty() ? root : root + "/" + d.path;
        if (mkdir(p.c_str(), 0755) != 0) {
            fprintf(stderr, "gen_corpus: mkdir %s: %s\n", p.c_str(), strerror(errno));
            return 1;
        }
    }
    std::vector<file_job> jobs;
    constexpr uint32_t JOB_FILES = 2000;
    for (size_t i = 0; i < dirs.size(); i++) {
        // 4,500 files become jobs of 2,000, 2,000 and 500. A directory without files still gets
        // one empty job, because its links are made there.
        for (uint32_t f = 0; f < dirs[i].files || f == 0; f += JOB_FILES) {
            uint32_t n = dirs[i].files - f < JOB_FILES ? dirs[i].files - f : JOB_FILES;
            jobs.push_back({static_cast<int32_t>(i), f, n});
            if (dirs[i].files == 0) break;
        }
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto worker = [&] {
        // fetch_add gives each job to exactly one thread. After a failure the others finish the
        // job in hand and take no more.
        for (size_t j; !failed && (j = next.fetch_add(1)) < jobs.size();) {
            const file_job& job = jobs[j];
            int fd = open_dir(root, dirs[job.dir]);
            // Only the job that starts at file 0 makes the links, so they are made once however
            // many jobs the directory has.
            bool ok = fd >= 0 && make_files(fd, seed, job.dir, job.first, job.count) &&
                      (job.first != 0 || make_links(fd, dirs, seed, job.dir));
            if (fd >= 0) close(fd);
            if (!ok) failed = true;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) pool.emplace_back(worker);
    for (std::thread& t : pool) t.join();
    if (failed) return 1;
    int deepest = 0;
    for (const dir_plan& d : dirs) deepest = d.depth > deepest ? d.depth : deepest;
    printf("synthetic: %zu directories, %lu names below the root, depth %d\n", dirs.size() - 1,
           static_cast<unsigned long>(entries), deepest);
    return 0;
}

constexpr int DEEP_CHAINS = 3;
// With 3 chains this makes 1,200 directories and 96,000 files.
constexpr int DEEP_LEVELS = 400;
constexpr int DEEP_FILES = 80;

int make_deep(const std::string& root, uint64_t seed) {
    if (mkdir(root.c_str(), 0755) != 0) {
        fprintf(stderr, "gen_corpus: mkdir %s: %s\n", root.c_str(), strerror(errno));
        return 1;
    }
    std::atomic<bool> failed{false};
    // Goes down one level at a time relative to the open parent, so no long path is built or
    // resolved again, and a chain holds few descriptors whatever its depth. Each chain has its own
    // generator and runs on its own thread.
    auto chain = [&](int c) {
        rng r{seed + static_cast<uint64_t>(c)};
        int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        char name[32];
        snprintf(name, sizeof name, "chain%d", c);
        for (int level = 0; fd >= 0 && level < DEEP_LEVELS; level++) {
            if (mkdirat(fd, name, 0755) != 0) break;
            int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(fd);
            fd = sub;
            if (fd < 0) break;
            for (int f = 0; f < DEEP_FILES; f++) {
                char file[32];
                snprintf(file, sizeof file, "f%02d%s", f, EXTENSIONS[r.below(EXTENSION_COUNT)]);
                int ffd = openat(fd, file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (ffd < 0) {
                    failed = true;
                    break;
                }
                if (ftruncate(ffd, static_cast<off_t>(r.below(65536))) != 0) failed = true;
                close(ffd);
            }
            // The name for the next level: chain0, then d0 to d9 over and over. Repeats do not
            // clash, as each directory holds a single subdirectory.
            snprintf(name, sizeof name, "d%d", level % 10);
        }
        if (fd < 0)
            failed = true;
        else
            close(fd);
    };
    std::vector<std::thread> pool;
    for (int c = 0; c < DEEP_CHAINS; c++) pool.emplace_back(chain, c);
    for (std::thread& t : pool) t.join();
    if (failed) {
        fprintf(stderr, "gen_corpus: deep corpus incomplete\n");
        return 1;
    }
    printf("deep: %d chains of %d levels, %d files a level\n", DEEP_CHAINS, DEEP_LEVELS, DEEP_FILES);
    return 0;
}

// Returns 2, which tells a wrong command line from a failed build, where the exit status is 1.
int usage() {
    fprintf(stderr, "usage: gen_corpus synthetic|deep DIR [--entries N] [--seed S] [--threads T]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    std::string kind = argv[1], root = argv[2];
    uint64_t entries = 1000000, seed = 20261222;
    unsigned threads = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is unknown, so the default is held between
    // 1 and 8.
    if (threads > 8) threads = 8;
    if (threads < 1) threads = 1;
    // Options come in pairs of name and value. With `deep` only the seed has an effect.
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--entries") == 0)
            entries = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--seed") == 0)
            seed = strtoull(argv[i + 1], nullptr, 10);
        else if (strcmp(argv[i], "--threads") == 0)
            threads = static_cast<unsigned>(atoi(argv[i + 1]));
        else
            return usage();
    }
    if (kind == "synthetic") return make_synthetic(root, entries, seed, threads);
    if (kind == "deep") return make_deep(root, seed);
    return usage();
}
