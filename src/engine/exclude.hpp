// Exclusion patterns of a scan and the cache-directory test.
//
// A list is built before the scan (from the program's flags) and only read
// while the scan runs, by any number of threads at once.
//
// Patterns are shell wildcards in which "*" and "?" also match "/": a pattern
// matches an entry when it matches its path below the root or any part of
// that path after a "/", so a pattern without "/" matches any name.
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
// null when qd_exclude_needs_path is false), is excluded. A null list excludes nothing.
[[nodiscard]] bool qd_exclude_match(const qd_exclude_list* list, const char* name, const char* path);

// Whether the open directory holds a valid CACHEDIR.TAG: 1 yes, 0 no, or
// -EMFILE / -ENFILE when the tag could not be opened for want of descriptors
// (the answer is then unknown).
[[nodiscard]] int qd_exclude_cache_tag(int dirfd);

// Whether the open directory holds a valid CACHEDIR.TAG (unknown counts as no).
[[nodiscard]] bool qd_exclude_is_cache_dir(int dirfd);

// Frees the list; null does nothing.
void qd_exclude_free(qd_exclude_list* list);

// A new list holding the same patterns (null: an empty one), or null when
// memory ran out.
[[nodiscard]] qd_exclude_list* qd_exclude_copy(const qd_exclude_list* list);
