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
#include "engine/platform.hpp"

// Patterns are shell wildcards matched with fnmatch and no flags, so "*" and
// "?" match "/" and a leading "." too, and a backslash quotes the next byte.
// A pattern is tried on the path below the root and on every part of it that
// follows a "/": "build" excludes any entry of that name, "a/b" any "b" inside
// an "a", "*.o" any name ending in ".o". Most patterns ("build", "*.o") can
// only ever match the last part, which is the name; those are tried on the
// name alone, so a scan whose patterns are all of that kind builds no paths.
//
// A pattern that names a path is anchored at the root: "./x" is the path x
// below the root, and an absolute one ("/home/u/x") is, once the root is
// known (qd_exclude_set_root), the path below the root that it names. A
// trailing "/" makes a pattern match directories only ("node_modules/").

struct qd_exclude_list {
    char** patterns;  // malloc'd copies, as matched (no "./" or trailing "/")
    uint8_t* kinds;   // PATTERN_* bits of pattern i
    size_t count;
    uint64_t patterns_cap;
    uint64_t kinds_cap;
    bool needs_path;  // some pattern is not decided by the name alone
};

namespace {

enum : uint8_t {
    PATTERN_BY_NAME = 1,   // decided by the name alone
    PATTERN_ANCHORED = 2,  // matched on the whole path below the root only
    PATTERN_DIR_ONLY = 4,  // matches directories only
    PATTERN_ABSOLUTE = 8,  // an absolute path not yet put below the root: matches nothing
};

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

bool matches_path(const char* pattern, const char* path, bool anchored) {
    if (fnmatch(pattern, path, 0) == 0) return true;
    if (anchored) return false;
    for (const char* p = path; *p; p++)
        if (*p == '/' && p[1] != '/' && fnmatch(pattern, p + 1, 0) == 0) return true;
    return false;
}

// The part of the absolute `pattern` below the directory `root` (both
// absolute), after the "/" that follows it, or null when it does not lie
// below. Repeated slashes in the pattern count as one.
const char* below_root(const char* pattern, const char* root) {
    if (!root) return nullptr;
    const char* p = pattern;
    const char* r = root;
    while (*r) {
        if (*r == '/' && *p == '/') {
            while (*p == '/') p++;
            while (*r == '/') r++;
            continue;
        }
        if (*p != *r) return nullptr;
        p++;
        r++;
    }
    if (r > root && r[-1] == '/') return p;  // the root is "/"
    if (*p != '/') return nullptr;
    while (*p == '/') p++;
    return p;
}

// Both arrays hold room for one more pattern; each keeps its own capacity,
// so a failure between the two leaves neither out of step with its memory.
bool grow(qd_exclude_list* list) {
    return qd_array_grow(&list->patterns, &list->patterns_cap, list->count + 1, 8) &&
           qd_array_grow(&list->kinds, &list->kinds_cap, list->count + 1, 8);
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
    uint8_t kind = 0;
    const char* text = pattern;
    if (text[0] == '/') {
        kind |= PATTERN_ABSOLUTE | PATTERN_ANCHORED;
    } else if (text[0] == '.' && text[1] == '/') {
        kind |= PATTERN_ANCHORED;
        while (text[0] == '.' && text[1] == '/') {
            text += 2;
            while (*text == '/') text++;
        }
    }
    size_t len = strlen(text);
    if (len > 0 && text[len - 1] == '/') {
        kind |= PATTERN_DIR_ONLY;
        while (len > 0 && text[len - 1] == '/') len--;
    }
    char* copy = strndup(text, len);
    if (!copy) return false;
    if (!(kind & PATTERN_ANCHORED) && decided_by_name(copy)) kind |= PATTERN_BY_NAME;
    list->patterns[list->count] = copy;
    list->kinds[list->count] = kind;
    list->count++;
    if (!(kind & PATTERN_BY_NAME)) list->needs_path = true;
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

bool qd_exclude_match(const qd_exclude_list* list, const char* name, const char* path, bool is_dir) {
    if (!list || !name) return false;
    for (size_t i = 0; i < list->count; i++) {
        const char* pattern = list->patterns[i];
        uint8_t kind = list->kinds[i];
        if ((kind & PATTERN_ABSOLUTE) || ((kind & PATTERN_DIR_ONLY) && !is_dir)) continue;
        if ((kind & PATTERN_BY_NAME) || !path) {
            if (!(kind & PATTERN_ANCHORED) && fnmatch(pattern, name, 0) == 0) return true;
        } else if (matches_path(pattern, path, kind & PATTERN_ANCHORED)) {
            return true;
        }
    }
    return false;
}

bool qd_exclude_has_dir_only(const qd_exclude_list* list) {
    for (size_t i = 0; list && i < list->count; i++)
        if (list->kinds[i] & PATTERN_DIR_ONLY) return true;
    return false;
}

size_t qd_exclude_set_root(qd_exclude_list* list, const char* root, const char** first_outside) {
    if (first_outside) *first_outside = nullptr;
    if (!list || !root) return 0;
    // The root as typed, made absolute and clean, and as the file system has
    // it (links resolved): an absolute pattern may be spelled either way.
    errno = 0;
    char* spelled = qd_path_normalize(root);
    bool short_of_memory = !spelled && errno == ENOMEM;
    errno = 0;
    char* resolved = realpath(root, nullptr);
    short_of_memory = short_of_memory || (!resolved && errno == ENOMEM);
    // A spelling lost for want of memory would make patterns look outside.
    if (short_of_memory) {
        free(spelled);
        free(resolved);
        return QD_EXCLUDE_NO_MEMORY;
    }
    size_t outside = 0;
    for (size_t i = 0; i < list->count; i++) {
        if (!(list->kinds[i] & PATTERN_ABSOLUTE)) continue;
        const char* below = below_root(list->patterns[i], spelled);
        if (!below) below = below_root(list->patterns[i], resolved);
        if (below && *below) {
            memmove(list->patterns[i], below, strlen(below) + 1);
            list->kinds[i] &= static_cast<uint8_t>(~PATTERN_ABSOLUTE);
        } else {
            if (outside++ == 0 && first_outside) *first_outside = list->patterns[i];
        }
    }
    free(spelled);
    free(resolved);
    return outside;
}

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
    // Pattern by pattern with its kind: the stored text alone has lost what
    // "./" and a trailing "/" said.
    for (size_t i = 0; copy && list && i < list->count; i++) {
        char* text = grow(copy) ? strdup(list->patterns[i]) : nullptr;
        if (!text) {
            qd_exclude_free(copy);
            return nullptr;
        }
        copy->patterns[copy->count] = text;
        copy->kinds[copy->count] = list->kinds[i];
        copy->count++;
    }
    if (copy && list) copy->needs_path = list->needs_path;
    return copy;
}

size_t qd_exclude_count(const qd_exclude_list* list) { return list ? list->count : 0; }

char* qd_exclude_pattern_text(const qd_exclude_list* list, size_t i) {
    if (!list || i >= list->count) return nullptr;
    uint8_t kind = list->kinds[i];
    const char* text = list->patterns[i];
    bool dot = (kind & PATTERN_ANCHORED) && !(kind & PATTERN_ABSOLUTE);
    bool slash = (kind & PATTERN_DIR_ONLY) != 0;
    size_t len = strlen(text);
    auto* out = static_cast<char*>(malloc(len + 4));
    if (!out) return nullptr;
    snprintf(out, len + 4, "%s%s%s", dot ? "./" : "", text, slash ? "/" : "");
    return out;
}

void qd_exclude_free(qd_exclude_list* list) {
    if (!list) return;
    for (size_t i = 0; i < list->count; i++) free(list->patterns[i]);
    free(list->patterns);
    free(list->kinds);
    free(list);
}
