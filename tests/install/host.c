/*
 * A small host of the installed library: scans the directory named on the
 * command line and prints the three reports, one per line. Built against the
 * installed header and shared object only, as a user's program would be.
 * Exit status: 0 done, 1 the scan failed or was cancelled, 2 usage.
 */
#define _POSIX_C_SOURCE 200809L /* nanosleep under -std=c11 */

#include <quindaro_disk.h>
#include <stdio.h>
#include <time.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fputs("usage: host PATH\n", stderr);
        return 2;
    }
    int id = disk_scan(argv[1], 0, 0);
    if (id < 0) {
        fputs("host: disk_scan failed\n", stderr);
        return 1;
    }
    int state;
    while ((state = disk_scan_status(id)) == QD_SCAN_PENDING || state == QD_SCAN_RUNNING) {
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    if (state != QD_SCAN_DONE) {
        fprintf(stderr, "host: scan ended in state %d\n", state);
        disk_free(id);
        return 1;
    }
    /* Each text is printed before the next call that could replace it. */
    printf("%s\n", disk_scan_result(id));
    printf("%s\n", disk_get_top(id, 2));
    printf("%s\n", disk_get_extensions(id));
    disk_free(id);
    return 0;
}
