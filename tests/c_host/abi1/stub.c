/* A stand-in for the first release of libquindaro_disk.so, to link the
 * old-header host against: the seven calls under the same SONAME, exported
 * without symbol versions as that release exported them. The host thus holds
 * the unversioned references of a binary built back then. It never runs
 * against this object: its test loads the real library in its place, and
 * every call here answers as a failure so that a mix-up cannot pass. */
#include "quindaro_disk.h"

int disk_scan(const char* path, int max_depth, int follow_symlinks) {
    (void)path;
    (void)max_depth;
    (void)follow_symlinks;
    return -1;
}
int disk_scan_status(int scan_id) {
    (void)scan_id;
    return -1;
}
void disk_scan_cancel(int scan_id) { (void)scan_id; }
void disk_free(int scan_id) { (void)scan_id; }
const char* disk_scan_result(int scan_id) {
    (void)scan_id;
    return 0;
}
const char* disk_get_top(int scan_id, int n) {
    (void)scan_id;
    (void)n;
    return 0;
}
const char* disk_get_extensions(int scan_id) {
    (void)scan_id;
    return 0;
}
