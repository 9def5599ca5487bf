/* A host built against the first release's header (abi1/quindaro_disk.h)
 * and linked the way a binary of that time was: against unversioned
 * symbols. Its test runs it against the library of this build, and it exits
 * with 0 only when the seven calls keep their states and their documents
 * byte for byte.
 *
 * The fixture (names and sizes chosen so no two entries tie in any order):
 *   a.txt 1200 bytes, sub/b.log 300 bytes, sub/<odd name>.x 7 bytes, empty/
 * where the odd name holds a quotation mark, a backslash, the control byte
 * 0x01, UTF-8 for e with an acute accent, and the byte 0xff. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quindaro_disk.h"

/* Failed checks are counted rather than ending the run, so one run reports them all; main turns a
   nonzero count into exit status 1. */
static int s_failures = 0;

/* The bytes as the file system holds them. Each hex escape ends at the next backslash or at the
   dot, which is no hex digit, so none swallows the character after it. */
#define ODD_NAME "q\"\\\x01\xc3\xa9\xff.x"
#define ODD_NAME_IN_JSON "q\\\"\\\\\\u0001\xc3\xa9\xff.x"

/* A null detail leaves out the colon as well, so the message ends after `what`. */
static void fail(const char* what, const char* detail) {
    fprintf(stderr, "old-header host: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    s_failures++;
}

static void expect_int(const char* what, int got, int want) {
    if (got == want) return;
    char detail[64];
    snprintf(detail, sizeof detail, "got %d, want %d", got, want);
    fail(what, detail);
}

/* Null is reported apart from a differing text because strcmp must not be given a null pointer. */
static void expect_text(const char* what, const char* got, const char* want) {
    if (!got) {
        fail(what, "null");
        return;
    }
    if (strcmp(got, want) == 0) return;
    fprintf(stderr, "old-header host: %s differs\n  got:  %s\n  want: %s\n", what, got, want);
    s_failures++;
}

/* The tree document with its one varying member, the scan time, checked for
 * its form (a whole number of milliseconds, "%.1f") and replaced by "T". */
static void expect_tree(const char* what, const char* got, const char* want) {
    static const char key[] = "\"scan_time_ms\":";
    /* A null document and one without the key take the same failure path; the message then shows
       the text received, or "null". */
    const char* at = got ? strstr(got, key) : NULL;
    if (!at) {
        fail(what, got ? got : "null");
        return;
    }
    const char* digits = at + strlen(key);
    const char* end = digits;
    while (*end >= '0' && *end <= '9') end++;
    /* Needs at least one digit and then ".0": 12.0 passes, while 12.5 and .0 fail. The match also
       guarantees that the two bytes skipped by end + 2 exist. */
    if (end == digits || strncmp(end, ".0", 2) != 0) {
        fail(what, "scan_time_ms is not a whole number of milliseconds in the form %.1f");
        return;
    }
    size_t head = (size_t)(digits - got);
    /* Room for the whole text, the T and the terminator. The masked text is in fact shorter, since
       T replaces three characters or more, as in 0.0. */
    size_t length = strlen(got) + 2;
    char* masked = malloc(length);
    if (!masked) {
        fail(what, "out of memory");
        return;
    }
    /* Joins the text up to the digits, a T, and the rest after ".0":
       `"scan_time_ms":12.0,"children"` becomes `"scan_time_ms":T,"children"`, the form the
       expected texts use. */
    snprintf(masked, length, "%.*sT%s", (int)head, got, end + 2);
    expect_text(what, masked, want);
    free(masked);
}

/* Returns the first state that is neither pending nor running, so a failed scan or an invalid id
   gives -1 instead of looping for ever. */
static int wait_for(int id) {
    int state;
    while ((state = disk_scan_status(id)) == QD_SCAN_PENDING || state == QD_SCAN_RUNNING) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    return state;
}

static int write_file(const char* path, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    char byte = 'x';
    int ok = 1;
    /* Writes real bytes one at a time, so the file has no holes; a short or failed write ends the
       loop and makes the result -1. */
    for (size_t i = 0; i < size && ok; i++) ok = write(fd, &byte, 1) == 1;
    close(fd);
    return ok ? 0 : -1;
}

/* Paths 0 to 2 are the files, 3 and 4 the subdirectories and 5 the root itself. remove_fixture
   relies on this order. */
struct fixture {
    char dir[512];
    char path[6][700];
};

static int make_fixture(struct fixture* f) {
    const char* base = getenv("TMPDIR");
    /* The expected documents paste the directory in unescaped, so a base with a quotation mark or
       backslash would never match. The length limit keeps the paths inside their buffers: 400 + 19
       characters for the directory fit in 512. */
    if (!base || !*base || strpbrk(base, "\"\\") || strlen(base) > 400) base = "/tmp";
    snprintf(f->dir, sizeof f->dir, "%s/qd-old-host-XXXXXX", base);
    if (!mkdtemp(f->dir)) return -1;
    snprintf(f->path[0], sizeof f->path[0], "%s/a.txt", f->dir);
    snprintf(f->path[1], sizeof f->path[1], "%s/sub/b.log", f->dir);
    /* The macro joins the format string by literal concatenation, which works only while the odd
       name holds no percent sign. */
    snprintf(f->path[2], sizeof f->path[2], "%s/sub/" ODD_NAME, f->dir);
    snprintf(f->path[3], sizeof f->path[3], "%s/sub", f->dir);
    snprintf(f->path[4], sizeof f->path[4], "%s/empty", f->dir);
    snprintf(f->path[5], sizeof f->path[5], "%s", f->dir);
    /* Both directories must exist before the files, since two of those go into sub. */
    if (mkdir(f->path[3], 0755) != 0 || mkdir(f->path[4], 0755) != 0) return -1;
    if (write_file(f->path[0], 1200) || write_file(f->path[1], 300) || write_file(f->path[2], 7)) return -1;
    return 0;
}

static void remove_fixture(const struct fixture* f) {
    unlink(f->path[0]);
    unlink(f->path[1]);
    unlink(f->path[2]);
    /* Index 5, the root, comes last because rmdir needs it empty. */
    for (int i = 3; i < 6; i++) rmdir(f->path[i]);
}

static void check_invalid_ids(void) {
    /* Ids run from 0 to 31, so -1 and 32 lie just outside. 31 is in range but holds no scan, which
       must be answered the same way. */
    const int ids[] = {-1, 32, INT_MAX, INT_MIN, 31};
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; i++) {
        expect_int("disk_scan_status of an invalid id", disk_scan_status(ids[i]), -1);
        if (disk_scan_result(ids[i]) || disk_get_top(ids[i], 5) || disk_get_extensions(ids[i]))
            fail("a report for an invalid id is not null", NULL);
        /* Neither call returns anything to check; the test is that they do nothing and the loop
           goes on. */
        disk_scan_cancel(ids[i]);
        disk_free(ids[i]);
    }
    expect_int("disk_scan of a null path", disk_scan(NULL, 0, 0), -1);
}

static void check_fixture(const struct fixture* f) {
    char want[4096];
    int id = disk_scan(f->dir, 0, 0);
    /* No scan exists before this one, so it must get the lowest slot. */
    expect_int("the first scan's id", id, 0);
    if (id < 0) return;
    expect_int("the fixture's final state", wait_for(id), QD_SCAN_DONE);

    /* 1200 + 300 + 7 = 1507, and sub holds 307 of it. The two directories are sub and empty,
       without the root. Children come largest first (1200, 307, 0), and a directory with nothing
       in it has no "children" member. */
    snprintf(want, sizeof want,
             "{\"path\":\"%s\",\"total_size\":1507,\"total_files\":3,\"total_dirs\":2,\"scan_time_ms\":T,"
             "\"children\":[{\"name\":\"a.txt\",\"size\":1200,\"files\":1,\"is_dir\":false},"
             "{\"name\":\"sub\",\"size\":307,\"files\":2,\"is_dir\":true,\"children\":["
             "{\"name\":\"b.log\",\"size\":300,\"files\":1,\"is_dir\":false},"
             "{\"name\":\"" ODD_NAME_IN_JSON
             "\",\"size\":7,\"files\":1,\"is_dir\":false}]},"
             "{\"name\":\"empty\",\"size\":0,\"files\":0,\"is_dir\":true}]}",
             f->dir);
    const char* tree = disk_scan_result(id);
    expect_tree("disk_scan_result", tree, want);
    /* Compares pointers, not texts: the document is built once and must stay at the same address
       until the scan is freed. */
    if (disk_scan_result(id) != tree) fail("a second disk_scan_result returns another text", NULL);

    snprintf(want, sizeof want, "[{\"path\":\"%s/a.txt\",\"size\":1200},{\"path\":\"%s/sub/b.log\",\"size\":300}]",
             f->dir, f->dir);
    /* Each disk_get_top frees the text before it, so the result is compared at once and never
       kept. */
    expect_text("disk_get_top(2)", disk_get_top(id, 2), want);
    snprintf(want, sizeof want,
             "[{\"path\":\"%s/a.txt\",\"size\":1200},{\"path\":\"%s/sub/b.log\",\"size\":300},"
             "{\"path\":\"%s/sub/" ODD_NAME_IN_JSON "\",\"size\":7}]",
             f->dir, f->dir, f->dir);
    /* Asking for 100 of three files must give all three, with the odd name escaped as in the tree. */
    expect_text("disk_get_top(100)", disk_get_top(id, 100), want);
    expect_text("disk_get_top(0)", disk_get_top(id, 0), "[]");
    expect_text("disk_get_top(-3)", disk_get_top(id, -3), "[]");

    const char* extensions = disk_get_extensions(id);
    expect_text("disk_get_extensions", extensions,
                "[{\"ext\":\".txt\",\"total_size\":1200,\"count\":1},{\"ext\":\".log\",\"total_size\":300,"
                "\"count\":1},{\"ext\":\".x\",\"total_size\":7,\"count\":1}]");
    if (disk_get_extensions(id) != extensions) fail("a second disk_get_extensions returns another text", NULL);

    /* A late cancel must change neither the state nor the tree already handed out. */
    disk_scan_cancel(id);
    expect_int("the state after cancelling a finished scan", disk_scan_status(id), QD_SCAN_DONE);
    if (disk_scan_result(id) != tree) fail("the tree after cancelling a finished scan", NULL);

    /* The lowest free slot is handed out: 1 while 0 is held, 0 once freed. */
    int second = disk_scan(f->dir, 1, 0);
    expect_int("the second scan's id", second, 1);
    if (second >= 0) {
        /* With a depth of 1 the root's entries are listed but sub is not entered. Its 307 bytes
           and two files are therefore missing: 1507 - 307 = 1200, while both directories still
           count. */
        expect_int("the depth-limited scan's final state", wait_for(second), QD_SCAN_DONE);
        snprintf(want, sizeof want,
                 "{\"path\":\"%s\",\"total_size\":1200,\"total_files\":1,\"total_dirs\":2,\"scan_time_ms\":T,"
                 "\"children\":[{\"name\":\"a.txt\",\"size\":1200,\"files\":1,\"is_dir\":false},"
                 "{\"name\":\"sub\",\"size\":0,\"files\":0,\"is_dir\":true},"
                 "{\"name\":\"empty\",\"size\":0,\"files\":0,\"is_dir\":true}]}",
                 f->dir);
        const char* limited = disk_scan_result(second);
        /* Two directories of size 0 may come in either order. */
        if (limited && strstr(limited, "\"empty\"") < strstr(limited, "\"sub\"")) {
            snprintf(want, sizeof want,
                     "{\"path\":\"%s\",\"total_size\":1200,\"total_files\":1,\"total_dirs\":2,\"scan_time_ms\":T,"
                     "\"children\":[{\"name\":\"a.txt\",\"size\":1200,\"files\":1,\"is_dir\":false},"
                     "{\"name\":\"empty\",\"size\":0,\"files\":0,\"is_dir\":true},"
                     "{\"name\":\"sub\",\"size\":0,\"files\":0,\"is_dir\":true}]}",
                     f->dir);
        }
        expect_tree("disk_scan_result with a depth limit of 1", limited, want);
    }
    /* Freed while the second scan still holds slot 1, so that the next scan shows whether the gap
       at 0 is filled. */
    disk_free(id);
    expect_int("the state of a freed id", disk_scan_status(id), -1);
    if (disk_scan_result(id) || disk_get_top(id, 1) || disk_get_extensions(id))
        fail("a report for a freed id is not null", NULL);
    int third = disk_scan(f->dir, 0, 0);
    expect_int("the id after a free", third, 0);
    if (third >= 0) disk_free(third);
    if (second >= 0) disk_free(second);
}

/* This family of calls starts a scan even for a path that does not exist: it gets an id, ends
   done, and its reports are empty rather than null. */
static void check_missing_root(const struct fixture* f) {
    char missing[600];
    char want[1024];
    snprintf(missing, sizeof missing, "%s/missing", f->dir);
    int id = disk_scan(missing, 0, 0);
    if (id < 0) {
        fail("disk_scan of a missing path", "no id");
        return;
    }
    expect_int("the state of a scan of a missing path", wait_for(id), QD_SCAN_DONE);
    snprintf(want, sizeof want,
             "{\"path\":\"%s\",\"total_size\":0,\"total_files\":0,\"total_dirs\":0,\"scan_time_ms\":T}", missing);
    expect_tree("disk_scan_result of a missing path", disk_scan_result(id), want);
    expect_text("disk_get_top of a missing path", disk_get_top(id, 5), "[]");
    expect_text("disk_get_extensions of a missing path", disk_get_extensions(id), "[]");
    disk_free(id);
}

int main(void) {
    /* The stand-in object answers every call with a failure; say which
     * object was loaded, for a reader of a failed run. */
    Dl_info info;
    if (dladdr((void*)disk_scan, &info) && info.dli_fname) printf("old-header host: calls %s\n", info.dli_fname);

    /* Must come first: it expects slot 31 to be free, and check_fixture then expects slot 0 for
       its first scan. */
    check_invalid_ids();
    struct fixture f;
    if (make_fixture(&f) != 0) {
        perror("old-header host: cannot build the fixture");
        remove_fixture(&f);
        return 1;
    }
    check_fixture(&f);
    check_missing_root(&f);
    remove_fixture(&f);
    if (s_failures) {
        fprintf(stderr, "old-header host: %d check(s) failed\n", s_failures);
        return 1;
    }
    printf("old-header host: the seven calls keep their states and documents\n");
    return 0;
}
