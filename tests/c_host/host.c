/* A small C host of libquindaro_disk.so.
 *
 * With a directory argument it scans that directory and prints its totals.
 * Without one it builds a small tree of known sizes, scans it, prints the
 * totals and exits with 0 only when they are right. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quindaro_disk.h"

/* Reads the number after the first `"key":` in the document. A missing key also gives 0, so the
   caller cannot tell it from a real zero. */
static unsigned long long json_number(const char* json, const char* key) {
    char pattern[64];
    snprintf(pattern, sizeof pattern, "\"%s\":", key);
    /* The pattern includes both quotes and the colon, so "size" cannot match inside "total_size". */
    const char* at = strstr(json, pattern);
    return at ? strtoull(at + strlen(pattern), NULL, 10) : 0;
}

/* Scans `path` and prints its totals; 0 on success. */
static int scan_and_print(const char* path, unsigned long long totals[3]) {
    int id = disk_scan(path, 0, 0);
    if (id < 0) {
        fprintf(stderr, "host: cannot start a scan of %s\n", path);
        return 1;
    }
    int state;
    /* Polls about once a millisecond. Any state but pending or running ends the loop, including
       the negative ones. */
    while ((state = disk_scan_status(id)) == QD_SCAN_PENDING || state == QD_SCAN_RUNNING) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    if (state != QD_SCAN_DONE) {
        fprintf(stderr, "host: scan ended in state %d\n", state);
        disk_free(id);
        return 1;
    }
    const char* json = disk_scan_result(id);
    if (!json) {
        disk_free(id);
        return 1;
    }
    totals[0] = json_number(json, "total_size");
    totals[1] = json_number(json, "total_files");
    totals[2] = json_number(json, "total_dirs");
    printf("%s: %llu bytes in %llu files and %llu directories\n", path, totals[0], totals[1], totals[2]);
    /* Both texts belong to the library and end with the scan, so they are used before disk_free. */
    const char* top = disk_get_top(id, 3);
    if (top) printf("largest: %s\n", top);
    disk_free(id);
    return 0;
}

/* The size is set with ftruncate and no data is written, which is enough because total_size counts
   file lengths, not allocated blocks. */
static int write_file(const char* dir, const char* name, size_t size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    int ok = ftruncate(fd, (off_t)size) == 0;
    close(fd);
    return ok ? 0 : -1;
}

static int self_test(void) {
    const char* base = getenv("TMPDIR");
    char dir[4096];
    snprintf(dir, sizeof dir, "%s/qd-host-XXXXXX", base && *base ? base : "/tmp");
    /* mkdtemp replaces the X's in place, so every path below must be built after it. */
    if (!mkdtemp(dir)) return 1;
    char sub[4200];
    snprintf(sub, sizeof sub, "%s/sub", dir);
    /* The chain stops at the first failure, yet the cleanup below still tries every name. */
    int made = mkdir(sub, 0755) == 0 && write_file(dir, "a.txt", 1000) == 0 && write_file(sub, "b.bin", 234) == 0;
    unsigned long long totals[3] = {0, 0, 0};
    int rc = made ? scan_and_print(dir, totals) : 1;
    char path[4300];
    snprintf(path, sizeof path, "%s/b.bin", sub);
    /* rmdir takes only empty directories, so files go before their directory and sub before dir. */
    unlink(path);
    rmdir(sub);
    snprintf(path, sizeof path, "%s/a.txt", dir);
    unlink(path);
    rmdir(dir);
    if (rc != 0) return rc;
    /* 1000 + 234 = 1234 bytes; the one directory is sub, as the root does not count itself. */
    if (totals[0] != 1234 || totals[1] != 2 || totals[2] != 1) {
        fprintf(stderr, "host: expected 1234 bytes, 2 files, 1 directory\n");
        return 1;
    }
    /* The only scan has been freed by now, so id 0 must be invalid again. */
    return disk_scan_status(0) == -1 && disk_scan(NULL, 0, 0) == -1 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc > 1) {
        unsigned long long totals[3];
        return scan_and_print(argv[1], totals);
    }
    return self_test();
}
