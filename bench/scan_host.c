/*
 * A small host for the benchmarks: it drives libquindaro_disk.so through its
 * C interface only, as any program that loads the library would.
 *
 *   scan_host PATH            scan, wait for the end, free; prints the state
 *   scan_host --reports PATH  also times the tree report, the 1000 largest
 *                             files and the extension report, each in its
 *                             own call, and prints one JSON line:
 *   {"scan_ms":..,"tree_ms":..,"tree_bytes":..,"top_ms":..,"top_bytes":..,
 *    "ext_ms":..,"ext_bytes":..}
 *
 * The state is polled every 100 microseconds, so the wait adds little to
 * what is measured.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "quindaro_disk.h"

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static int wait_for_scan(int id) {
    struct timespec pause = {0, 100 * 1000};
    int state;
    while ((state = disk_scan_status(id)) == QD_SCAN_PENDING || state == QD_SCAN_RUNNING) nanosleep(&pause, NULL);
    return state;
}

int main(int argc, char** argv) {
    int reports = argc == 3 && strcmp(argv[1], "--reports") == 0;
    if (argc != 2 && !reports) {
        fprintf(stderr, "usage: scan_host [--reports] PATH\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    double t0 = now_ms();
    int id = disk_scan(path, 0, 0);
    if (id < 0) {
        fprintf(stderr, "scan_host: disk_scan failed\n");
        return 1;
    }
    int state = wait_for_scan(id);
    double scan_ms = now_ms() - t0;
    if (state != QD_SCAN_DONE) {
        fprintf(stderr, "scan_host: scan ended in state %d\n", state);
        disk_free(id);
        return 1;
    }
    if (!reports) {
        printf("{\"state\":%d,\"scan_ms\":%.1f}\n", state, scan_ms);
        disk_free(id);
        return 0;
    }
    double t = now_ms();
    const char* tree = disk_scan_result(id);
    double tree_ms = now_ms() - t;
    size_t tree_bytes = tree ? strlen(tree) : 0;
    t = now_ms();
    const char* top = disk_get_top(id, 1000);
    double top_ms = now_ms() - t;
    size_t top_bytes = top ? strlen(top) : 0;
    t = now_ms();
    const char* ext = disk_get_extensions(id);
    double ext_ms = now_ms() - t;
    size_t ext_bytes = ext ? strlen(ext) : 0;
    printf(
        "{\"scan_ms\":%.1f,\"tree_ms\":%.1f,\"tree_bytes\":%zu,\"top_ms\":%.1f,\"top_bytes\":%zu,"
        "\"ext_ms\":%.1f,\"ext_bytes\":%zu}\n",
        scan_ms, tree_ms, tree_bytes, top_ms, top_bytes, ext_ms, ext_bytes);
    t = now_ms();
    disk_free(id);
    fprintf(stderr, "scan_host: disk_free took %.1f ms\n", now_ms() - t);
    return 0;
}
