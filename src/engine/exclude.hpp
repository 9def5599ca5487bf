// Exclusion patterns of a scan and the cache-directory test.
//
// A list is built before the scan (from the program's flags) and only read
// while the scan runs, by any number of threads at once.
//
// Patterns are shell wildcards in which "*" and "?" also match "/": a pattern
// matches an entry when it matches its path below the root or any part of
// that path after a "/", so a pattern without "/" matches any name.
// A pattern that names a path matches that path only: "./x" is x right below
// the root, and an absolute pattern ("/home/u/x") the path below the root it
// names, once qd_exclude_set_root has been told the root. A trailing "/"
// ("node_modules/", "./build/") makes a pattern match directories only.
#pragma once

#include <cstddef>
#include <cstdint>

struct qd_exclude_list;

// An empty list, or null.
[[nodiscard]] qd_exclude_list* qd_exclude_create();

// Adds one shell wildcard pattern; false when memory ran out.
[[nodiscard]] bool qd_exclude_add(qd_exclude_list* list, const char* pattern);

// Adds every line of `file` ("-": standard input) as a pattern, trailing
// white space cut and blank lines skipped; 0, or the errno of the failure.
[[nodiscard]] int qd_exclude_add_file(qd_exclude_list* list, const char* file);

// Whether some pattern needs the path below the root, not the name alone.
[[nodiscard]] bool qd_exclude_needs_path(const qd_exclude_list* list);

// Whether the entry named `name`, at `path` below the root ("a/b/name"; may be
// null when qd_exclude_needs_path is false), is excluded; `is_dir` says
// whether it is a directory. A null list excludes nothing.
[[nodiscard]] bool qd_exclude_match(const qd_exclude_list* list, const char* name, const char* path, bool is_dir);

// Whether some pattern matches directories only, so that an entry whose
// kind is not yet known must be examined before it is matched.
[[nodiscard]] bool qd_exclude_has_dir_only(const qd_exclude_list* list);

// Puts the absolute patterns below `root`, the scanned directory as given
// (relative or absolute; it must exist): each then matches the path below
// the root that it names, whether it spells the root as given or with its
// links resolved. Returns how many absolute patterns name no path below the
// root (they match nothing) and points `*first_outside` (may be null) at the
// first, which lives as long as the list; QD_EXCLUDE_NO_MEMORY, the list
// unchanged, when memory ran out. Call once, before the scan.
constexpr size_t QD_EXCLUDE_NO_MEMORY = SIZE_MAX;
size_t qd_exclude_set_root(qd_exclude_list* list, const char* root, const char** first_outside);

// Whether the open directory holds a valid CACHEDIR.TAG: 1 yes, 0 no, or
// -EMFILE / -ENFILE when the tag could not be opened for want of descriptors
// (the answer is then unknown).
[[nodiscard]] int qd_exclude_cache_tag(int dirfd);

// How many patterns the list holds.
[[nodiscard]] size_t qd_exclude_count(const qd_exclude_list* list);

// Pattern `i` (below qd_exclude_count) as a malloc'd text that, added to a
// list, matches as it does here ("./" and a trailing "/" spelled back in;
// an absolute pattern as given until qd_exclude_set_root puts it below the
// root); null when memory ran out or `i` is out of range.
[[nodiscard]] char* qd_exclude_pattern_text(const qd_exclude_list* list, size_t i);

// Frees the list; null does nothing.
void qd_exclude_free(qd_exclude_list* list);

// A new list holding the same patterns (null: an empty one), or null when
// memory ran out.
[[nodiscard]] qd_exclude_list* qd_exclude_copy(const qd_exclude_list* list);
