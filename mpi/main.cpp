// quindaro-disk-mpi: one scan spread over the ranks of an MPI job, reported
// from rank 0 as the program reports a scan of its own.
//
// Every rank walks with threads of its own (rank_walk.hpp); one thread per
// rank, this one, makes every MPI call (MPI_THREAD_FUNNELED). A rank whose
// walk runs dry asks a randomly chosen other rank for work and is sent a few
// of that rank's queued directories, those nearest the root first.
//
// Options the tests use, left out of the help: --test-batch N (at most N
// directories a request: tiny batches force stealing), --test-slow-rank R
// (rank R walks on one thread and pauses before taking in work),
// --test-delay-work MS (every answer with work is held back MS first),
// --test-fail-rank R (rank R reports a failure at the end), --test-times.
// The end is found by the counting rounds of termination.hpp. Every rank
// then sends its partial trees to rank 0, which grafts them into one result
// (shard.hpp) and runs the reports on it.
#include <fcntl.h>
#include <mpi.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "engine/exclude.hpp"
#include "engine/json.hpp"
#include "engine/platform.hpp"
#include "engine/scanner.hpp"
#include "engine/usage.hpp"
#include "messages.hpp"
#include "options.hpp"
#include "quindaro_disk.h"
#include "rank_walk.hpp"
#include "reports.hpp"
#include "shard.hpp"
#include "termination.hpp"
#include "text/safe_text.hpp"
#include "work_message.hpp"

#ifndef QD_VERSION
#define QD_VERSION "0.0.0"
#endif

namespace {

constexpr int EXIT_SCAN_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int MAX_THREADS = 64;
// The most directories handed over for one request: enough to start every
// thread of the asking rank, few enough that the answer is quick. A rank
// asked gives half of its queue up to this, so it keeps as much work as it
// hands over. They are the nearest the root of its queue, so each tends to
// hold a big subtree.
constexpr int DEFAULT_BATCH = 8;
// How long the driving thread pauses when a look found nothing to do: short
// beside a directory's read, long enough not to take a processor from the walks.
constexpr long IDLE_PAUSE_NS = 200 * 1000;
constexpr uint32_t STRAGGLER_MS = 5;
// The largest piece of a partial tree sent in one message.
constexpr size_t MAX_MESSAGE = size_t{1} << 30;

enum tag : int { TAG_REQUEST = 1, TAG_WORK, TAG_NO_WORK, TAG_RESULT_HEAD, TAG_RESULT_PART };

// What the program's parser does not know: the driver's own options.
struct driver_options {
    int threads;  // 0: the node's processors shared among its ranks
    // Test builds' knobs, not in the help.
    int batch;          // most units sent per request
    int slow_rank;      // this rank is slowed; -1: none
    int delay_work_ms;  // every unit sent is held this long first
    int fail_rank;      // this rank reports a failure at the end; -1: none
    bool show_times;    // rank 0 prints how long each phase took
};

const char USAGE[] =
    "Usage: mpirun -n N quindaro-disk-mpi [OPTIONS] [PATH]\n"
    "Scans PATH (default .) on every rank of an MPI job at once and prints the\n"
    "reports from rank 0, as quindaro-disk prints them for a scan of its own.\n"
    "\n"
    "      --read-depth N      read at most N levels below PATH (0: no limit)\n"
    "  -d, --max-depth N       print at most N levels of the tree with --json\n"
    "  -x, --one-file-system   do not enter directories on other file systems\n"
    "      --exclude PATTERN   leave out entries matching the shell PATTERN (repeatable)\n"
    "      --exclude-from FILE leave out entries matching any pattern in FILE, one a line\n"
    "      --exclude-caches    leave out directories holding a valid CACHEDIR.TAG\n"
    "      --apparent-size     count bytes in files instead of disk usage (--html)\n"
    "      --threads N         walking threads on each rank (default: the node's\n"
    "                          processors shared among its ranks)\n"
    "      --json              print the whole tree\n"
    "      --top N             print the N largest files\n"
    "      --extensions        print the space taken by each file-name extension\n"
    "      --summary           print the path and the totals\n"
    "      --export-ncdu FILE  write the scan in ncdu's export format to FILE (-: standard output)\n"
    "      --html FILE         write a treemap of the scan as one HTML page to FILE (-: standard output)\n"
    "  -h, --help              print this help and exit\n"
    "      --version           print the version and exit\n"
    "\n"
    "Reports are printed in the order given, one JSON document per line; with\n"
    "none, the summary. Every rank must see PATH under the same name.\n"
    "\n"
    "Exit status: 0 done, 1 scan failed on some rank or some directory could not\n"
    "be read, 2 usage error or unusable PATH.\n";

int s_rank = 0;
int s_size = 1;

// Ends every rank alike: the message comes from rank 0 only.
[[noreturn]] void finish(int status) {
    fflush(stdout);
    MPI_Finalize();
    exit(status);
}

[[noreturn]] void usage_message(const char* message) {
    if (s_rank == 0)
        fprintf(stderr, "quindaro-disk-mpi: %s\nTry 'quindaro-disk-mpi --help' for more information.\n",
                message ? message : "out of memory");
    finish(EXIT_USAGE);
}

[[noreturn]] void print_and_finish(const char* text) {
    if (s_rank == 0) fputs(text, stdout);
    finish(0);
}

// Takes the driver's own options out of argv (up to "--"), leaving the
// program's options for its parser; false with `*bad` naming the option
// whose value is missing or not a count.
bool take_driver_options(int* argc, char** argv, driver_options* d, const char** bad) {
    struct known {
        const char* name;
        int* value;  // null: a flag
        int least;
    };
    const known table[] = {{"--threads", &d->threads, 1},          {"--test-batch", &d->batch, 1},
                           {"--test-slow-rank", &d->slow_rank, 0}, {"--test-delay-work", &d->delay_work_ms, 0},
                           {"--test-fail-rank", &d->fail_rank, 0}, {"--test-times", nullptr, 0}};
    int kept = 1;
    bool options_done = false;
    for (int i = 1; i < *argc; i++) {
        const char* arg = argv[i];
        const known* k = nullptr;
        size_t n = 0;
        for (const known& t : table) {
            n = strlen(t.name);
            if (!options_done && strncmp(arg, t.name, n) == 0 && (arg[n] == '\0' || (arg[n] == '=' && t.value))) {
                k = &t;
                break;
            }
        }
        if (strcmp(arg, "--") == 0) options_done = true;
        if (!k) {
            argv[kept++] = argv[i];
            continue;
        }
        *bad = k->name;
        if (!k->value) {
            d->show_times = true;
            continue;
        }
        const char* value = arg[n] == '=' ? arg + n + 1 : (i + 1 < *argc ? argv[++i] : nullptr);
        if (!qd_cli_parse_count(value, k->value) || *k->value < k->least) return false;
    }
    *argc = kept;
    argv[kept] = nullptr;
    return true;
}

// The program's options, read by its own parser, and the driver's; what the
// driver cannot honour is a usage error.
void parse_args(int argc, char** argv, qd_cli_options* o, driver_options* d) {
    *d = {0, DEFAULT_BATCH, -1, 0, -1, false};
    const char* bad = nullptr;
    if (!take_driver_options(&argc, argv, d, &bad)) {
        std::string text = std::string("option ") + bad + " needs a count";
        if (strcmp(bad, "--threads") == 0) text = "--threads takes 1 to 64";
        usage_message(text.c_str());
    }
    if (d->threads > MAX_THREADS) usage_message("--threads takes 1 to 64");
    char* message = nullptr;
    switch (qd_cli_parse(argc, argv, o, &message)) {
        case QD_CLI_RUN: break;
        case QD_CLI_HELP: print_and_finish(USAGE);
        case QD_CLI_VERSION: print_and_finish("quindaro-disk-mpi " QD_VERSION "\n");
        case QD_CLI_USAGE_ERROR: usage_message(message);
    }
    // A directory reached twice, through links, is read where it is met
    // first; across ranks that place depends on timing.
    if (o->follow_symlinks) usage_message("-L is not supported across ranks");
    if (o->import_count > 0 || o->compare_old || o->read_only)
        usage_message("-f, --compare and --read-only are the program's: quindaro-disk-mpi scans PATH");
    if (o->action_count == 0 && !qd_cli_options_add_action(o, {QD_CLI_SUMMARY, 0, nullptr}))
        usage_message("too many reports");
}

// The walking threads of a rank: the node's processors shared among the ranks on it.
int default_threads() {
    MPI_Comm node;
    int on_node = 1;
    if (MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node) == MPI_SUCCESS) {
        MPI_Comm_size(node, &on_node);
        MPI_Comm_free(&node);
    }
    int n = qd_cpu_count() / (on_node > 0 ? on_node : 1);
    return n < 1 ? 1 : (n > 16 ? 16 : n);
}

void pause_ns(long ns) {
    struct timespec pause = {ns / 1000000000L, ns % 1000000000L};
    nanosleep(&pause, nullptr);
}

// Non-blocking sends whose buffers live until MPI is done with them.
struct outbox {
    struct message {
        std::vector<unsigned char> bytes;
        int to;
        int tag;
        uint64_t due_ms;  // not sent before this time
        bool sent;
        MPI_Request request;
    };
    std::list<message> messages;
};

void post(outbox* out, int to, int tag, std::vector<unsigned char> bytes, uint64_t due_ms = 0) {
    out->messages.push_back({std::move(bytes), to, tag, due_ms, false, MPI_REQUEST_NULL});
}

// Sends what is due and drops what MPI has finished with; true when it did something.
bool pump(outbox* out) {
    bool busy = false;
    uint64_t now = qd_time_ms();
    for (auto m = out->messages.begin(); m != out->messages.end();) {
        if (!m->sent && m->due_ms <= now) {
            MPI_Isend(m->bytes.data(), static_cast<int>(m->bytes.size()), MPI_BYTE, m->to, m->tag, MPI_COMM_WORLD,
                      &m->request);
            m->sent = true;
            busy = true;
        }
        int done = 0;
        if (m->sent) MPI_Test(&m->request, &done, MPI_STATUS_IGNORE);
        if (done) {
            m = out->messages.erase(m);
            busy = true;
        } else {
            ++m;
        }
    }
    return busy;
}

struct exchange {
    const driver_options* d;
    qd_rank_walk* walk;
    outbox out;
    bool asking;  // a request is out and its answer has not come
    std::mt19937 random;
    std::string failure;  // a malformed message
};

// Answers a request for work: some queued directories, nearest the root
// first, or that there is none.
void answer_request(exchange* x, int from) {
    std::vector<qd_unit> units = qd_rank_walk_take(x->walk, static_cast<size_t>(x->d->batch));
    if (units.empty()) {
        post(&x->out, from, TAG_NO_WORK, {});
        return;
    }
    std::vector<unsigned char> bytes;
    qd_work_encode(units, &bytes);
    uint64_t due = x->d->delay_work_ms > 0 ? qd_time_ms() + static_cast<uint64_t>(x->d->delay_work_ms) : 0;
    post(&x->out, from, TAG_WORK, std::move(bytes), due);
}

// Takes every message that has arrived; true when there was one.
bool receive(exchange* x, bool ended) {
    bool busy = false;
    for (;;) {
        int flag = 0;
        MPI_Status st;
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, &st);
        if (!flag) return busy;
        if (st.MPI_TAG != TAG_REQUEST && st.MPI_TAG != TAG_WORK && st.MPI_TAG != TAG_NO_WORK) return busy;
        busy = true;
        int len = 0;
        MPI_Get_count(&st, MPI_BYTE, &len);
        std::vector<unsigned char> bytes(static_cast<size_t>(len));
        MPI_Recv(bytes.data(), len, MPI_BYTE, st.MPI_SOURCE, st.MPI_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        if (st.MPI_TAG == TAG_REQUEST) {
            if (ended)
                post(&x->out, st.MPI_SOURCE, TAG_NO_WORK, {});
            else
                answer_request(x, st.MPI_SOURCE);
            continue;
        }
        x->asking = false;
        if (st.MPI_TAG == TAG_WORK) {
            std::vector<qd_unit> units;
            if (ended || !qd_work_decode(bytes.data(), bytes.size(), &units)) {
                if (x->failure.empty()) x->failure = "a message of work was malformed or came after the end";
                continue;
            }
            qd_rank_walk_push(x->walk, units);
        }
    }
}

// Asks a randomly chosen other rank for work once this one's walk has no
// directory left.
bool ask_for_work(exchange* x) {
    if (s_size < 2 || x->asking) return false;
    if (qd_rank_walk_counts(x->walk).active != 0) return false;
    std::uniform_int_distribution<int> pick(0, s_size - 2);
    int victim = pick(x->random);
    if (victim >= s_rank) victim++;
    post(&x->out, victim, TAG_REQUEST, {});
    x->asking = true;
    return true;
}

// Serves requests and sends work until the counting rounds say that every
// directory has been read; then answers what is still asked, and leaves
// once every rank has its answers.
void run_exchange(exchange* x) {
    qd_term_detector detector{};
    uint64_t sums[3] = {0, 0, 0}, mine[3] = {0, 0, 0};
    MPI_Request round = MPI_REQUEST_NULL;
    bool in_round = false;
    for (;;) {
        bool busy = receive(x, false);
        busy |= ask_for_work(x);
        busy |= pump(&x->out);
        if (!in_round) {
            qd_term_counts c = qd_rank_walk_counts(x->walk);
            mine[0] = c.sent;
            mine[1] = c.received;
            mine[2] = c.active;
            MPI_Iallreduce(mine, sums, 3, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD, &round);
            in_round = true;
        }
        int done = 0;
        MPI_Test(&round, &done, MPI_STATUS_IGNORE);
        if (done) {
            in_round = false;
            if (qd_term_observe(&detector, {sums[0], sums[1], sums[2]})) break;
        }
        if (!busy) pause_ns(IDLE_PAUSE_NS);
    }
    MPI_Request barrier = MPI_REQUEST_NULL;
    bool in_barrier = false;
    for (;;) {
        bool busy = receive(x, true);
        busy |= pump(&x->out);
        if (!x->asking && !in_barrier) {
            MPI_Ibarrier(MPI_COMM_WORLD, &barrier);
            in_barrier = true;
        }
        int done = 0;
        if (in_barrier) MPI_Test(&barrier, &done, MPI_STATUS_IGNORE);
        if (done) break;
        if (!busy) pause_ns(IDLE_PAUSE_NS);
    }
    while (!x->out.messages.empty()) {
        pump(&x->out);
        pause_ns(IDLE_PAUSE_NS);
    }
}

// What a rank sends rank 0 at the end: whether it failed and why, then its shard.
struct rank_report {
    uint64_t failed;
    uint64_t reason_len;
    uint64_t shard_len;
};

void send_report(const std::string& reason, const std::vector<unsigned char>& shard) {
    rank_report head{reason.empty() ? 0u : 1u, reason.size(), shard.size()};
    MPI_Send(&head, sizeof head, MPI_BYTE, 0, TAG_RESULT_HEAD, MPI_COMM_WORLD);
    if (!reason.empty())
        MPI_Send(reason.data(), static_cast<int>(reason.size()), MPI_BYTE, 0, TAG_RESULT_PART, MPI_COMM_WORLD);
    for (size_t at = 0; at < shard.size(); at += MAX_MESSAGE) {
        size_t n = shard.size() - at < MAX_MESSAGE ? shard.size() - at : MAX_MESSAGE;
        MPI_Send(shard.data() + at, static_cast<int>(n), MPI_BYTE, 0, TAG_RESULT_PART, MPI_COMM_WORLD);
    }
}

void receive_report(int from, std::string* reason, std::vector<unsigned char>* shard) {
    rank_report head{};
    MPI_Recv(&head, sizeof head, MPI_BYTE, from, TAG_RESULT_HEAD, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    reason->assign(head.reason_len, '\0');
    if (head.reason_len > 0)
        MPI_Recv(reason->data(), static_cast<int>(head.reason_len), MPI_BYTE, from, TAG_RESULT_PART, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
    shard->resize(head.shard_len);
    for (size_t at = 0; at < shard->size(); at += MAX_MESSAGE) {
        size_t n = shard->size() - at < MAX_MESSAGE ? shard->size() - at : MAX_MESSAGE;
        MPI_Recv(shard->data() + at, static_cast<int>(n), MPI_BYTE, from, TAG_RESULT_PART, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
    }
}

// Opens every export file before the scan, so a bad name costs no scan.
bool open_exports(const qd_cli_options* o, FILE** files) {
    for (int i = 0; i < o->action_count; i++) {
        files[i] = nullptr;
        if (o->actions[i].kind != QD_CLI_NCDU && o->actions[i].kind != QD_CLI_HTML) continue;
        const char* name = o->actions[i].file;
        files[i] = strcmp(name, "-") == 0 ? stdout : fopen(name, "w");
        if (!files[i]) {
            qd_cli_shown quoted(name);
            fprintf(stderr, "quindaro-disk-mpi: %s: %s\n", quoted.str(), strerror(errno));
            return false;
        }
    }
    return true;
}

bool write_file_report(FILE* file, const char* file_name, bool written) {
    if (file != stdout && fclose(file) != 0) written = false;
    if (written) return true;
    qd_cli_shown name(file_name);
    fprintf(stderr, "quindaro-disk-mpi: %s: %s\n", name.str(), errno ? strerror(errno) : "write failed");
    return false;
}

// Every rank tells rank 0 whether it can scan the path; rank 0 names those
// that cannot. True when all can.
bool all_ranks_ready(const std::string& why) {
    int ready = why.empty() ? 1 : 0;
    std::vector<int> all(static_cast<size_t>(s_size));
    MPI_Gather(&ready, 1, MPI_INT, all.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    int everyone = 0;
    if (s_rank == 0) {
        everyone = 1;
        for (int r = 0; r < s_size; r++) everyone &= all[static_cast<size_t>(r)];
    }
    MPI_Bcast(&everyone, 1, MPI_INT, 0, MPI_COMM_WORLD);
    // One line per rank that failed, each from its own rank.
    if (!ready) fprintf(stderr, "quindaro-disk-mpi: rank %d: %s\n", s_rank, why.c_str());
    return everyone != 0;
}

// Rank 0: the other ranks' partial trees grafted into its own, summed; or
// null after naming each rank that failed and why.
qd_scan_result* merge_on_rank0(qd_rank_walk* walk, const std::string& own_failure) {
    qd_shard_merge merge;
    qd_rank_walk_merge_start(walk, &merge);
    qd_scan_result* result = merge.result;
    bool ok = true;
    std::string why;
    if (!own_failure.empty()) {
        fprintf(stderr, "quindaro-disk-mpi: rank 0: %s\n", own_failure.c_str());
        ok = false;
    }
    for (int r = 1; r < s_size; r++) {
        std::string reason;
        std::vector<unsigned char> shard;
        receive_report(r, &reason, &shard);
        if (reason.empty() && ok && !qd_shard_merge_add(&merge, shard.data(), shard.size(), &why))
            reason = "its partial tree could not be merged: " + why;
        if (!reason.empty()) {
            fprintf(stderr, "quindaro-disk-mpi: rank %d: %s\n", r, reason.c_str());
            ok = false;
        }
    }
    if (ok && !qd_shard_merge_finish(&merge, &why)) {
        fprintf(stderr, "quindaro-disk-mpi: merging the ranks' trees: %s\n", why.c_str());
        ok = false;
    }
    if (ok && !qd_usage_finish(result)) {
        fputs("quindaro-disk-mpi: out of memory counting hard links\n", stderr);
        ok = false;
    }
    if (!ok) {
        qd_scan_result_free(result);
        return nullptr;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    int provided = 0;
    if (MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
        fputs("quindaro-disk-mpi: MPI could not be started\n", stderr);
        return EXIT_SCAN_FAILED;
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &s_rank);
    MPI_Comm_size(MPI_COMM_WORLD, &s_size);
    if (provided < MPI_THREAD_FUNNELED) {
        if (s_rank == 0) fputs("quindaro-disk-mpi: this MPI does not allow threads beside its calls\n", stderr);
        finish(EXIT_SCAN_FAILED);
    }
    qd_cli_options o;
    driver_options d;
    parse_args(argc, argv, &o, &d);
    FILE* files[QD_CLI_MAX_ACTIONS] = {};
    int exports_ok = s_rank != 0 || open_exports(&o, files) ? 1 : 0;
    MPI_Bcast(&exports_ok, 1, MPI_INT, 0, MPI_COMM_WORLD);
    if (!exports_ok) finish(EXIT_USAGE);

    uint64_t start = qd_time_ms();
    qd_rank_options ro = {};
    ro.root_path = o.path;
    ro.max_depth = o.read_depth;
    ro.one_file_system = o.one_file_system;
    ro.exclude_caches = o.exclude_caches;
    ro.excludes = o.excludes;
    ro.threads = d.threads > 0 ? d.threads : default_threads();
    ro.rank = s_rank;
    ro.slow_ms = d.slow_rank == s_rank ? STRAGGLER_MS : 0;
    std::string why;
    int fd = open(o.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        why = std::string(qd_cli_shown(o.path).str()) + ": " + strerror(err);
    } else
        close(fd);
    qd_rank_walk* walk = why.empty() ? qd_rank_walk_start(&ro, &why) : nullptr;
    if (!all_ranks_ready(why)) {
        if (walk) qd_rank_walk_stop(walk);
        qd_rank_walk_free(walk);
        finish(EXIT_USAGE);
    }
    uint64_t shared_dev = qd_rank_walk_root_dev(walk);
    MPI_Bcast(&shared_dev, 1, MPI_UINT64_T, 0, MPI_COMM_WORLD);

    exchange x{&d, walk, {}, false, std::mt19937(static_cast<uint32_t>(s_rank) * 7919u + 1u), {}};
    run_exchange(&x);
    qd_rank_walk_stop(walk);
    uint64_t walked = qd_time_ms();

    std::string failure = x.failure;
    if (failure.empty()) (void)qd_rank_walk_failed(walk, &failure);
    if (failure.empty() && d.fail_rank == s_rank) failure = "failing as the test asked";
    if (s_rank != 0) {
        std::vector<unsigned char> shard;
        if (failure.empty() && !qd_rank_walk_write(walk, shared_dev, &shard))
            failure = "out of memory writing its tree";
        if (!failure.empty()) shard.clear();
        send_report(failure, shard);
        qd_rank_walk_free(walk);
        finish(0);
    }
    qd_scan_result* result = merge_on_rank0(walk, failure);
    qd_rank_walk_free(walk);
    if (!result) finish(EXIT_SCAN_FAILED);
    result->scan_time_ms = static_cast<double>(qd_time_ms() - start);
    if (d.show_times)
        fprintf(stderr, "walk %lu ms, gather, merge and sums %lu ms\n", static_cast<unsigned long>(walked - start),
                static_cast<unsigned long>(qd_time_ms() - walked));
    // The merged tree gets an id of the library's table, as a scan of the
    // program has, so that the reports come from the same calls.
    result->finished_at = static_cast<uint64_t>(time(nullptr));
    int id = qd_scanner_adopt(result);
    if (id < 0) {
        qd_scan_result_free(result);
        fputs("quindaro-disk-mpi: out of memory\n", stderr);
        finish(EXIT_SCAN_FAILED);
    }
    qd_report_source src = {};
    src.id = id;
    src.old_id = -1;
    src.measure = o.measure;
    int status = qd_cli_run_reports(&o, files, &src, write_file_report) ? 0 : EXIT_SCAN_FAILED;
    fflush(stdout);
    if (qd_cli_note_read_errors(result, "quindaro-disk-mpi")) status = EXIT_SCAN_FAILED;
    disk_free(id);
    if (fflush(stdout) != 0 || ferror(stdout)) status = EXIT_SCAN_FAILED;
    finish(status);
}
