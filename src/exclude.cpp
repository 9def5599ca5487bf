/*
 * Answers the exclusion calls as if no pattern existed: creating a list gives null, adding reports
 * false or 0, and nothing ever matches or needs a path.
 */
#include "exclude.hpp"

// Placeholder until exclusion matching lands.
struct qd_exclude_list {
    int unused;
};

qd_exclude_list* qd_exclude_create() { return nullptr; }
bool qd_exclude_add(qd_exclude_list*, const char*) { return false; }
int qd_exclude_add_file(qd_exclude_list*, const char*) { return 0; }
bool qd_exclude_needs_path(const qd_exclude_list*) { return false; }
bool qd_exclude_match(const qd_exclude_list*, const char*, const char*) { return false; }
bool qd_exclude_is_cache_dir(int) { return false; }
void qd_exclude_free(qd_exclude_list*) {}
