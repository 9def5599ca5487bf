/* Prints the library's three documents for one scan of PATH, one a line:
 * the tree (its scan time replaced by 0.0, the only member that differs from
 * run to run), the 5 largest files and the extensions. Usage:
 * doc_host PATH [MAX_DEPTH [FOLLOW]]. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quindaro_disk.h"

static void print_masked(const char* tree) {
    const char* at = strstr(tree, "\"scan_time_ms\":");
    if (!at) {
        puts(tree);
        return;
    }
    at += strlen("\"scan_time_ms\":");
    fwrite(tree, 1, (size_t)(at - tree), stdout);
    fputs("0.0", stdout);
    puts(at + strspn(at, "0123456789."));
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    int depth = argc > 2 ? atoi(argv[2]) : 0;
    int follow = argc > 3 ? atoi(argv[3]) : 0;
    int id = disk_scan(argv[1], depth, follow);
    if (id < 0) return 1;
    int state;
    while ((state = disk_scan_status(id)) == QD_SCAN_PENDING || state == QD_SCAN_RUNNING) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL);
    }
    if (state != QD_SCAN_DONE) return 1;
    print_masked(disk_scan_result(id));
    puts(disk_get_top(id, 5));
    puts(disk_get_extensions(id));
    disk_free(id);
    return 0;
}
