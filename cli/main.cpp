// quindaro-disk: scans a directory and opens the terminal browser on it, or
// prints the library's JSON reports.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "browser/tui.hpp"
#include "engine/exclude.hpp"
#include "engine/json.hpp"
#include "engine/scanner.hpp"
#include "engine/usage.hpp"
#include "formats/compare.hpp"
#include "formats/ncdu_import.hpp"
#include "messages.hpp"
#include "options.hpp"
#include "quindaro_disk.h"
#include "reports.hpp"
#include "text/safe_text.hpp"
#include "text/text_width.hpp"

#ifndef QD_VERSION
#define QD_VERSION "0.0.0"
#endif

namespace {

constexpr int EXIT_SCAN_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// A look at the state is one atomic read, so polling often costs nothing and
// keeps the wait after a short scan from dwarfing the scan itself.
constexpr long POLL_NS = 1000 * 1000;  // between looks at the scan state
constexpr uint64_t PROGRESS_MS = 200;  // between redraws of the progress line

volatile sig_atomic_t s_signal = 0;
struct termios s_saved_termios;

// Ends the program on a usage error, with the parser's sentence.
[[noreturn]] void usage_exit(char* message) {
    fprintf(stderr, "quindaro-disk: %s\nTry 'quindaro-disk --help' for more information.\n",
            message ? message : "out of memory");
    free(message);
    exit(EXIT_USAGE);
}

[[noreturn]] void print_and_exit(const char* text) {
    fputs(text, stdout);
    if (fflush(stdout) == 0 && !ferror(stdout)) exit(0);
    if (errno != EPIPE) fprintf(stderr, "quindaro-disk: standard output: %s\n", strerror(errno));
    exit(EXIT_SCAN_FAILED);
}

// The options, or the end of the program: help, version or a usage error.
qd_cli_options parse_or_exit(int argc, char** argv) {
    qd_cli_options o;
    char* message = nullptr;
    switch (qd_cli_parse(argc, argv, &o, &message)) {
        case QD_CLI_RUN: return o;
        case QD_CLI_HELP: print_and_exit(QD_CLI_USAGE);
        case QD_CLI_VERSION: print_and_exit("quindaro-disk " QD_VERSION "\n");
        case QD_CLI_USAGE_ERROR: break;
    }
    usage_exit(message);
}

[[noreturn]] void path_error(const char* path, int err) {
    qd_cli_shown name(path);
    fprintf(stderr, "quindaro-disk: %s: %s\n", name.str(), strerror(err));
    exit(EXIT_USAGE);
}

// The scan engine lists a path it cannot open as an empty tree; the program
// tells the user instead.
void check_directory(const char* path) {
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) path_error(path, errno);
    close(fd);
}

[[noreturn]] void out_of_memory() {
    fputs("quindaro-disk: out of memory\n", stderr);
    exit(EXIT_SCAN_FAILED);
}

// The scan's options for the library, from the command line. An absolute
// pattern that names no path below PATH would leave out nothing: the scan
// goes on all the same, and the user is told.
qdisk_options* library_options(const qd_cli_options* o) {
    qdisk_options* options = qdisk_options_new();
    if (!options) out_of_memory();
    // No tree is that deep: a larger --read-depth reads every level too.
    int64_t depth = o->read_depth > 65535 ? 0 : o->read_depth;
    bool set = qdisk_options_set_int(options, QDISK_OPT_READ_DEPTH, depth) == QDISK_OK &&
               qdisk_options_set_int(options, QDISK_OPT_FOLLOW_LINKS, o->follow_symlinks) == QDISK_OK &&
               qdisk_options_set_int(options, QDISK_OPT_ONE_FILE_SYSTEM, o->one_file_system) == QDISK_OK &&
               qdisk_options_set_int(options, QDISK_OPT_EXCLUDE_CACHES, o->exclude_caches) == QDISK_OK &&
               qdisk_options_set_int(options, QDISK_OPT_KEEP_OUTSIDE, 1) == QDISK_OK;
    for (size_t i = 0; set && i < qd_exclude_count(o->excludes); i++) {
        char* pattern = qd_exclude_pattern_text(o->excludes, i);
        set = pattern && qdisk_options_set_text(options, QDISK_OPT_EXCLUDE, pattern) == QDISK_OK;
        free(pattern);
    }
    if (!set) out_of_memory();
    return options;
}

void warn_outside(const qdisk_options* options, const char* path) {
    char* outside = nullptr;
    int count = qdisk_options_outside(options, path, &outside);
    if (count == QDISK_E_NO_MEMORY) out_of_memory();
    if (count <= 0 || !outside) return;
    qd_cli_shown pattern(outside, QD_SAFE_TEXT_ALWAYS);
    qd_cli_shown root(path, QD_SAFE_TEXT_ALWAYS);
    fprintf(stderr, "quindaro-disk: --exclude %s names no path below %s: it leaves out nothing\n", pattern.str(),
            root.str());
    qdisk_text_free(outside);
}

void note_signal(int sig) { s_signal = sig; }

// Without SA_RESTART, so a wait in progress ends at once.
void catch_signals(void (*handler)(int)) {
    struct sigaction sa = {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The scan's options from the command line; the browser's refresh rescans
// with the same ones.
qd_scan_options scan_options_of(const qd_cli_options* o) {
    qd_scan_options options{o->path, o->read_depth, o->follow_symlinks, true};
    options.one_file_system = o->one_file_system;
    options.exclude_caches = o->exclude_caches;
    options.excludes = o->excludes;
    return options;
}

// The browser's refresh rescans with the patterns the scan ran with, which
// the library has put below PATH.
qd_scan_options rescan_options_of(const qd_cli_options* o, int id) {
    qd_scan_options options = scan_options_of(o);
    const scan_slot* slot = qd_scanner_slot(id);
    options.excludes = slot ? slot->excludes : nullptr;
    return options;
}

// The scan's id, or -1. A root that went away since it was checked is told
// as that check tells it; one that came back again is scanned.
int start_scan(const char* path, const qdisk_options* options) {
    constexpr int TRIES = 100;
    for (int i = 0; i < TRIES; i++) {
        int id = qdisk_scan(path, options);
        if (id != QDISK_E_ROOT) return id < 0 ? -1 : id;
        check_directory(path);
    }
    return -1;
}

// While the browser runs the terminal is in raw mode: a termination signal
// puts it back, then ends the process by that same signal, as if uncaught.
// Only async-signal-safe calls here.
void restore_terminal_and_die(int sig) {
    static const char end[] = "\033[?25h\033[?1049l";
    ssize_t ignored = write(STDOUT_FILENO, end, sizeof end - 1);
    (void)ignored;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &s_saved_termios);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Entries are counted only once the scan reads running. The path is the
// directory being read (PATH until the first is known). The line fits the
// terminal's width, the path giving way from its start, so it never wraps.
void draw_progress(int id, const char* path, uint64_t start_ms, bool count_entries) {
    char reading[4096];
    if (count_entries && qdisk_reading(id, reading, sizeof reading) > 0) path = reading;
    double seconds = static_cast<double>(qd_time_ms() - start_ms) / 1000.0;
    uint64_t entries = 0;
    if (count_entries) (void)qdisk_progress(id, &entries);
    char tail[64];
    int tail_len = snprintf(tail, sizeof tail, ": %lu entries, %.1fs", static_cast<unsigned long>(entries), seconds);
    struct winsize ws;
    int cols = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    static const char head[] = "quindaro-disk: scanning ";
    int room = cols - 1 - static_cast<int>(sizeof head - 1) - tail_len;
    char shown[1024];
    qd_text_fit(path, strlen(path), room < 4 ? 4 : room, QD_FIT_START, shown, sizeof shown, nullptr);
    char line[1200];
    snprintf(line, sizeof line, "%s%s%s", head, shown, tail);
    char fitted[1216];
    qd_text_fit(line, strlen(line), cols - 1, QD_FIT_END, fitted, sizeof fitted, nullptr);
    fprintf(stderr, "\r\033[K%s", fitted);
    fflush(stderr);
}

// Waits for the scan to end; the final state. A signal cancels and frees the
// scan and ends the process with 128 + its number.
int wait_for_scan(int id, const char* path, bool show_progress) {
    uint64_t start = qd_time_ms();
    uint64_t last_progress = 0;
    bool drawn = false;
    for (;;) {
        int state = disk_scan_status(id);
        if (state != QD_SCAN_PENDING && state != QD_SCAN_RUNNING) {
            if (drawn) fputs("\r\033[K", stderr);
            return state;
        }
        if (s_signal) {
            disk_scan_cancel(id);
            disk_free(id);
            if (show_progress) fputs("\r\033[K", stderr);
            fflush(stderr);
            _exit(128 + s_signal);
        }
        uint64_t now = qd_time_ms();
        if (show_progress && (!drawn || now - last_progress >= PROGRESS_MS)) {
            draw_progress(id, path, start, state == QD_SCAN_RUNNING);
            last_progress = now;
            drawn = true;
        }
        struct timespec pause = {0, POLL_NS};
        nanosleep(&pause, nullptr);
    }
}

// Opens every export file before the scan, so a bad name costs no scan.
void open_exports(qd_cli_options* o, FILE** files) {
    for (int i = 0; i < o->action_count; i++) {
        files[i] = nullptr;
        if (o->actions[i].kind != QD_CLI_NCDU && o->actions[i].kind != QD_CLI_HTML) continue;
        const char* name = o->actions[i].file;
        files[i] = strcmp(name, "-") == 0 ? stdout : fopen(name, "w");
        if (!files[i]) path_error(name, errno);
    }
}

// Why standard output failed under an export written through its
// descriptor (0: it did not), told once, when the program ends.
int s_stdout_error = 0;

// Closes an export file and tells why it could not be written; false then.
// Standard output that failed is told once, when the program ends.
bool close_export(FILE* file, const char* name, bool written) {
    if (file != stdout && fclose(file) != 0) written = false;
    if (written) return true;
    if (file == stdout && ferror(stdout)) return false;
    if (file == stdout) {
        s_stdout_error = errno ? errno : EIO;
        return false;
    }
    qd_cli_shown quoted(name);
    fprintf(stderr, "quindaro-disk: %s: %s\n", quoted.str(), errno ? strerror(errno) : "write failed");
    return false;
}

// The browser over a scan may delete and refresh unless told not to; over an
// import or a comparison it only shows. `imported` and `old` are what the
// export files said of themselves (null: not read from a file).
void browse(int id, const qd_cli_options* o, const qd_compare* compare, const qd_import_info* imported,
            const qd_import_info* old) {
    // `R` rescans a folder with the options of the first scan.
    qd_scan_options rescan = rescan_options_of(o, id);
    qd_tui_options tui = {};
    tui.measure = o->measure;
    tui.compare = compare;
    tui.no_colour = !qd_cli_colour_on(o, getenv("NO_COLOR"), isatty(STDOUT_FILENO) == 1);
    tui.si = o->si;
    // One file names its scan in the header; several are named by the root.
    if (imported && o->import_count == 1) {
        tui.source_name = o->imports[0];
        tui.source = imported;
    }
    if (imported && o->import_count > 1) {
        tui.source_files = o->imports;
        tui.source_file_count = o->import_count;
    }
    if (compare && old) {
        tui.compared_name = o->compare_old;
        tui.compared = old;
    }
    if (o->import_count > 0)
        tui.read_only_reason = "Deleting and refreshing are off for an imported scan";
    else if (compare)
        tui.read_only_reason = "Deleting and refreshing are off while comparing scans";
    else if (o->read_only)
        tui.read_only_reason = "Deleting and refreshing are off (--read-only)";
    tui.rescan = o->import_count > 0 ? nullptr : &rescan;
    tcgetattr(STDIN_FILENO, &s_saved_termios);
    catch_signals(restore_terminal_and_die);
    signal(SIGHUP, restore_terminal_and_die);
    qd_tui_run_with(qd_scanner_get_result(id), &tui);
    catch_signals(SIG_DFL);
    signal(SIGHUP, SIG_DFL);
}

// An import that failed: the file at fault as the program names it, then
// the library's reason.
[[noreturn]] void import_error(const char* const* names, int failed, const char* why) {
    const char* name = failed >= 0 ? names[failed] : names[0];
    qd_cli_shown quoted(name);
    const char* what = strcmp(name, "-") == 0 ? "standard input" : quoted.str();
    fprintf(stderr, "quindaro-disk: %s: %s\n", what, why);
    exit(EXIT_USAGE);
}

// What an import's first file said of itself, as the browser shows it.
qd_import_info source_of(int id) {
    qd_import_info info = {};
    qdisk_source source = {};
    source.struct_size = sizeof source;
    if (qdisk_import_source(id, &source) != QDISK_OK) return info;
    info.has_timestamp = source.has_timestamp != 0;
    info.timestamp = source.timestamp;
    snprintf(info.progname, sizeof info.progname, "%s", source.progname);
    snprintf(info.progver, sizeof info.progver, "%s", source.progver);
    return info;
}

// The old scan of a comparison, read on a thread of its own while the new
// one is read or scanned. The reason of a failure is the thread's own, so
// it is kept here.
struct old_import {
    const char* name;
    int id;
    int failed;
    char why[512];
    qd_thread thread;
    bool started;
};

void* run_old_import(void* arg) {
    auto* job = static_cast<old_import*>(arg);
    job->id = qdisk_import_files(&job->name, 1, &job->failed);
    if (job->id < 0) snprintf(job->why, sizeof job->why, "%s", qdisk_last_error());
    return nullptr;
}

// With the termination signals blocked, so they keep reaching the main thread.
void start_old_import(old_import* job) {
    job->started = qd_thread_create_masked(&job->thread, run_old_import, job) == 0;
    if (!job->started) run_old_import(job);
}

// The old tree's id, or the end of the program with the reason, once the
// new tree `new_id` is released with its threads.
int finish_old_import(old_import* job, int new_id) {
    if (job->started) qd_thread_join(job->thread);
    job->started = false;
    if (job->id >= 0) return job->id;
    disk_free(new_id);
    import_error(&job->name, job->failed, job->why);
}

// Reads export files into one tree; its id, or the end of the program with
// the reason, once the old tree's reading (`old`, when started) is over.
int import_or_exit(const char* const* names, int count, old_import* old) {
    int failed = -1;
    int id = qdisk_import_files(names, count, &failed);
    if (id >= 0) return id;
    char why[512];
    snprintf(why, sizeof why, "%s", qdisk_last_error());
    if (old->name) {
        if (old->started) qd_thread_join(old->thread);
        old->started = false;
        disk_free(old->id);
    }
    import_error(names, failed, why);
}

// Standard output that went away mid-report (a closed pipe) ends the program
// quietly; any other write error is reported.
int finish_output(int status) {
    if (fflush(stdout) != 0 || ferror(stdout) || s_stdout_error) {
        if (!ferror(stdout)) errno = s_stdout_error;
        if (errno != EPIPE) fprintf(stderr, "quindaro-disk: standard output: %s\n", strerror(errno));
        return EXIT_SCAN_FAILED;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    qd_cli_options o = parse_or_exit(argc, argv);
    bool importing = o.import_count > 0;
    qdisk_options* options = nullptr;
    if (!importing) {
        check_directory(o.path);
        options = library_options(&o);
        warn_outside(options, o.path);
    }
    FILE* files[QD_CLI_MAX_ACTIONS];
    open_exports(&o, files);
    bool interactive = o.action_count == 0 && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    if (o.action_count == 0 && !interactive) (void)qd_cli_options_add_action(&o, {QD_CLI_SUMMARY, 0, nullptr});

    qd_report_source src = {};
    src.measure = o.measure;
    src.old_id = -1;
    src.old_name = o.compare_old;
    src.new_name = importing ? o.imports[0] : o.path;
    old_import old_job = {};
    old_job.name = o.compare_old;
    if (o.compare_old) start_old_import(&old_job);
    int id = -1;
    if (importing) {
        id = import_or_exit(o.imports, o.import_count, &old_job);
    } else {
        catch_signals(note_signal);
        // The scan thread and its workers start with the termination
        // signals blocked, so every such signal reaches this thread, whose
        // wait it ends; no library thread is ever interrupted by one.
        id = start_scan(o.path, options);
        qdisk_options_free(options);
        if (id < 0) {
            fputs("quindaro-disk: the scan could not be started\n", stderr);
            return EXIT_SCAN_FAILED;
        }
        int state = wait_for_scan(id, o.path, interactive);
        catch_signals(SIG_DFL);
        if (s_signal) {
            disk_free(id);
            return 128 + s_signal;
        }
        if (state != QD_SCAN_DONE) {
            qd_cli_shown name(o.path);
            // A failed scan says why in the library's words: out of memory,
            // or stopped by the memory limit, with the figure.
            const char* text = nullptr;
            bool why = qdisk_error(id, &text) == QDISK_E_FAILED && text && text[0];
            fprintf(stderr, "quindaro-disk: %s: scan %s%s%s\n", name.str(),
                    state == QD_SCAN_CANCELLED ? "cancelled" : "failed", why ? ": " : "", why ? text : "");
            disk_free(id);
            return EXIT_SCAN_FAILED;
        }
    }
    src.id = id;
    src.old_id = o.compare_old ? finish_old_import(&old_job, id) : -1;
    int status = 0;
    if (interactive) {
        // The browser marks what changed from the old tree, placeholders of
        // deleted entries included.
        qd_compare* cmp = nullptr;
        qd_import_info info = importing ? source_of(id) : qd_import_info{};
        qd_import_info old_info = src.old_id >= 0 ? source_of(src.old_id) : qd_import_info{};
        if (src.old_id >= 0) {
            cmp = qd_compare_build(qd_scanner_get_result(src.old_id), qd_scanner_get_result(id));
            if (!cmp) {
                fputs("quindaro-disk: out of memory comparing the scans\n", stderr);
                return EXIT_SCAN_FAILED;
            }
        }
        browse(id, &o, cmp, importing ? &info : nullptr, cmp ? &old_info : nullptr);
        qd_compare_free(cmp);
    } else if (!qd_cli_run_reports(&o, files, &src, close_export)) {
        status = EXIT_SCAN_FAILED;
    }
    fflush(stdout);
    if (!importing && qd_cli_note_read_errors(qd_scanner_get_result(id), "quindaro-disk")) status = EXIT_SCAN_FAILED;
    if (src.old_id >= 0) disk_free(src.old_id);
    disk_free(id);
    qd_cli_options_free(&o);
    return finish_output(status);
}
