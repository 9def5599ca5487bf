/* A host of the second family: scans PATH with the options given, walks the
 * finished tree entry by entry (no document) and prints every directory's
 * disk usage as du -s -B1 does, one "BYTES<TAB>PATH" line each.
 *
 *   du_host [-x] [--exclude PATTERN]... PATH
 *
 * Memory stays bounded by the depth of the tree: one path buffer and the
 * handles of the directories above the entry being looked at. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quindaro_disk.h"

static int fail(const char* what) {
    fprintf(stderr, "du_host: %s: %s\n", what, qdisk_last_error());
    return 1;
}

/* Appends "/NAME" (or NAME for the root) to the path; its old length. */
static size_t push_name(char** path, size_t* len, size_t* cap, const qdisk_entry_info* info, int root) {
    size_t old = *len, need = *len + info->name_len + 2;
    if (need > *cap) {
        *cap = need * 2;
        *path = realloc(*path, *cap);
        if (!*path) exit(2);
    }
    if (!root && old > 0 && (*path)[old - 1] != '/') (*path)[(*len)++] = '/';
    memcpy(*path + *len, info->name, info->name_len);
    *len += info->name_len;
    (*path)[*len] = '\0';
    return old;
}

int main(int argc, char** argv) {
    if (qdisk_version() < QDISK_VERSION) return fail("library too old");
    qdisk_options* options = qdisk_options_new();
    if (!options) return fail("options");
    const char* root_path = NULL;
    for (int i = 1; i < argc; i++) {
        int rc = QDISK_OK;
        if (strcmp(argv[i], "-x") == 0) {
            rc = qdisk_options_set_int(options, QDISK_OPT_ONE_FILE_SYSTEM, 1);
        } else if (strcmp(argv[i], "--exclude") == 0 && i + 1 < argc) {
            rc = qdisk_options_set_text(options, QDISK_OPT_EXCLUDE, argv[++i]);
        } else {
            root_path = argv[i];
        }
        if (rc != QDISK_OK) return fail(argv[i]);
    }
    if (!root_path) return fail("no path");
    int id = qdisk_scan(root_path, options);
    qdisk_options_free(options);
    if (id < 0) return fail(root_path);
    while (disk_scan_status(id) == QD_SCAN_PENDING || disk_scan_status(id) == QD_SCAN_RUNNING) {
        struct timespec pause = {0, 2000000};
        nanosleep(&pause, NULL);
    }
    const char* why = NULL;
    if (qdisk_error(id, &why) != QDISK_OK) {
        fprintf(stderr, "du_host: %s\n", why);
        return 1;
    }
    /* Pre-order over the directories: down to the first child, else to the
     * next sibling, else up until one has a next sibling. */
    char* path = NULL;
    size_t len = 0, cap = 0;
    size_t* lens = NULL; /* path length above each level */
    size_t depth = 0, lens_cap = 0;
    qdisk_entry e = qdisk_entry_root(id);
    if (!e) return fail("root");
    qdisk_entry_info info;
    for (;;) {
        info.struct_size = sizeof info;
        if (qdisk_entry_get(id, e, &info) != QDISK_OK) return fail("entry");
        qdisk_entry child = 0;
        if (info.kind == QDISK_KIND_DIR && !(info.marks & QDISK_MARK_EXCLUDED)) {
            if (depth == lens_cap) {
                lens_cap = lens_cap ? lens_cap * 2 : 64;
                lens = realloc(lens, lens_cap * sizeof *lens);
                if (!lens) return 2;
            }
            int at_root = depth == 0;
            lens[depth++] = push_name(&path, &len, &cap, &info, at_root);
            printf("%llu\t%s\n", (unsigned long long)info.disk_usage, path);
            child = qdisk_entry_first_child(id, e, QDISK_ORDER_NAME);
            /* An empty directory is left at once. */
            if (!child) len = lens[--depth];
        }
        if (child) {
            e = child;
            continue;
        }
        while (e && !qdisk_entry_next(id, e)) {
            e = qdisk_entry_parent(id, e);
            if (e && depth > 0) len = lens[--depth];
        }
        if (!e) break;
        path[len] = '\0';
        e = qdisk_entry_next(id, e);
    }
    free(path);
    free(lens);
    disk_free(id);
    return 0;
}
