#include "engine/exclude.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"

// Patterns are shell wildcards matched with fnmatch and no flags, so "*" and
// "?" match "/" and a leading "." too, and a backslash quotes the next byte.
// A pattern is tried on the path below the root and on every part of it that
// follows a "/": "build" excludes any entry of that name, "a/b" any "b" inside
// an "a", "*.o" any name ending in ".o". Most patterns ("build", "*.o") can
// only ever match the last part, which is the name; those are tried on the
// name alone, so a scan whose patterns are all of that kind builds no paths.

struct qd_exclude_list {
    char** patterns;  // malloc'd copies
    bool* by_name;    // whether pattern i is decided by the name alone
    size_t count;
    uint64_t patterns_cap;
    uint64_t by_name_cap;
    bool needs_path;  // some pattern is not decided by the name alone
};

namespace {

constexpr char CACHEDIR_SIGNATURE[] = "Signature: 8a477f597d28d172789f06886806bc55";
constexpr size_t CACHEDIR_SIGNATURE_LEN = sizeof CACHEDIR_SIGNATURE - 1;

// Whether a match of `pattern` on a path can only come from its last part:
// the pattern holds no "/" and, after a leading run of "*", no other
// wildcard and no quoting. Such a pattern cannot match across a "/", and any
// suffix of a path that ends with it has a last part that does too.
bool decided_by_name(const char* pattern) {
    const char* p = pattern;
    while (*p == '*') p++;
    for (; *p; p++)
        if (*p == '/' || *p == '*' || *p == '?' || *p == '[' || *p == ']' || *p == '\\') return false;
    return true;
}

bool matches_path(const char* pattern, const char* path) {
    if (fnmatch(pattern, path, 0) == 0) return true;
    for (const char* p = path; *p; p++)
        if (*p == '/' && p[1] != '/' && fnmatch(pattern, p + 1, 0) == 0) return true;
    return false;
}

// Both arrays hold room for one more pattern; each keeps its own capacity,
// so a failure between the two leaves neither out of step with its memory.
bool grow(qd_exclude_list* list) {
    return qd_array_grow(&list->patterns, &list->patterns_cap, list->count + 1, 8) &&
           qd_array_grow(&list->by_name, &list->by_name_cap, list->count + 1, 8);
}

// Adds every line of the text of `len` bytes; trailing white space is no part
// of a pattern and a line of white space alone is none. False when memory ran out.
bool add_lines(qd_exclude_list* list, char* text, size_t len) {
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i < len && text[i] != '\n') continue;
        size_t end = i;
        while (end > start && isspace(static_cast<unsigned char>(text[end - 1]))) end--;
        if (end > start) {
            text[end] = '\0';
            if (!qd_exclude_add(list, text + start)) return false;
        }
        start = i + 1;
    }
    return true;
}

}  // namespace

qd_exclude_list* qd_exclude_create() {
    auto* list = static_cast<qd_exclude_list*>(calloc(1, sizeof(qd_exclude_list)));
    return list;
}

bool qd_exclude_add(qd_exclude_list* list, const char* pattern) {
    if (!list || !pattern || !grow(list)) return false;
    char* copy = strdup(pattern);
    if (!copy) return false;
    bool by_name = decided_by_name(copy);
    list->patterns[list->count] = copy;
    list->by_name[list->count] = by_name;
    list->count++;
    if (!by_name) list->needs_path = true;
    return true;
}

int qd_exclude_add_file(qd_exclude_list* list, const char* file) {
    if (!list || !file) return EINVAL;
    bool use_stdin = strcmp(file, "-") == 0;
    int fd = use_stdin ? STDIN_FILENO : open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    uint64_t len = 0;
    char* text = qd_bytes_read_fd(fd, SIZE_MAX / 2, &len);
    if (!text) err = errno;
    if (err == 0 && !add_lines(list, text, len)) err = ENOMEM;
    free(text);
    if (!use_stdin) close(fd);
    return err;
}

bool qd_exclude_needs_path(const qd_exclude_list* list) { return list && list->needs_path; }

bool qd_exclude_match(const qd_exclude_list* list, const char* name, const char* path) {
    if (!list || !name) return false;
    for (size_t i = 0; i < list->count; i++) {
        const char* pattern = list->patterns[i];
        if (list->by_name[i] || !path) {
            if (fnmatch(pattern, name, 0) == 0) return true;
        } else if (matches_path(pattern, path)) {
            return true;
        }
    }
    return false;
}

bool qd_exclude_is_cache_dir(int dirfd) { return qd_exclude_cache_tag(dirfd) == 1; }

int qd_exclude_cache_tag(int dirfd) {
    // Not blocking, not following: a tag that is a pipe or a link is no tag.
    int fd = openat(dirfd, "CACHEDIR.TAG", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == EMFILE || errno == ENFILE ? -errno : 0;
    struct stat st {};
    char head[CACHEDIR_SIGNATURE_LEN];
    size_t got = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        while (got < sizeof head) {
            ssize_t n = read(fd, head + got, sizeof head - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    return got == sizeof head && memcmp(head, CACHEDIR_SIGNATURE, sizeof head) == 0 ? 1 : 0;
}

qd_exclude_list* qd_exclude_copy(const qd_exclude_list* list) {
    qd_exclude_list* copy = qd_exclude_create();
    for (size_t i = 0; copy && list && i < list->count; i++) {
        if (qd_exclude_add(copy, list->patterns[i])) continue;
        qd_exclude_free(copy);
        copy = nullptr;
    }
    return copy;
}

void qd_exclude_free(qd_exclude_list* list) {
    if (!list) return;
    for (size_t i = 0; i < list->count; i++) free(list->patterns[i]);
    free(list->patterns);
    free(list->by_name);
    free(list);
}
