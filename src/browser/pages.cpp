#include "browser/pages.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "browser/frame.hpp"
#include "browser/keys.hpp"
#include "browser/lists.hpp"
#include "browser/times.hpp"
#include "disk/beneath.hpp"
#include "engine/usage.hpp"
#include "formats/compare.hpp"
#include "text/text_width.hpp"

namespace {

constexpr int32_t INFO_LINES = 20;
constexpr int32_t INFO_WIDTH = QD_TUI_PATH_BYTES + 64;
constexpr int32_t HELP_LINES = 48;
constexpr int32_t HELP_WIDTH = 192;
constexpr int32_t LINES_SHOWN = 2048;  // a page of more lines ends there
constexpr int32_t HELP_VALUE_COLUMN = 18;
constexpr int32_t INFO_VALUE_COLUMN = 20;

char s_info[INFO_LINES][INFO_WIDTH];
char s_help[HELP_LINES][HELP_WIDTH];
qd_page_line s_lines[LINES_SHOWN];
qd_page s_page;

void size_line(const tui_state* s, char* line, size_t cap, const char* label, uint64_t bytes) {
    char text[QD_TUI_SIZE_TEXT];
    qd_frame_size(s, bytes, text);
    snprintf(line, cap, "%-20s%s (%lu bytes)", label, text, bytes);
}

// The "Target" line of a symbolic link: what it holds, read with readlinkat
// from the directory holding it, reached beneath the scan's root (never by
// a path string), and whether it points to nothing.
void target_line(const qd_scan_result* r, const qd_entry* e, char* line, size_t cap) {
    const char* name = qd_tree_get_name(e, r->name_arena);
    qd_beneath_failure why{};
    int fd = qd_beneath_open_dir(r, e->parent, &why);
    if (fd < 0) {
        char reason[QD_TUI_PATH_BYTES];
        snprintf(line, cap, "%-20s(not read: %s)", "Target", qd_beneath_describe(r, &why, reason, sizeof reason));
        return;
    }
    char target[PATH_MAX + 1];
    ssize_t n = readlinkat(fd, name, target, sizeof target - 1);
    int err = errno;
    struct stat st;
    bool dangling = n >= 0 && fstatat(fd, name, &st, 0) != 0 && errno == ENOENT;
    close(fd);
    if (n < 0) {
        snprintf(line, cap, "%-20s(not read: %s)", "Target", strerror(err));
        return;
    }
    target[n] = '\0';
    snprintf(line, cap, "%-20s%s%s", "Target", target, dangling ? " (points to nothing)" : "");
}

// The file a name stands for in messages and trees: "-" is standard input.
const char* file_label(const char* name) { return strcmp(name, "-") == 0 ? "standard input" : name; }

// What an export file says of itself, on lines from `n`: its name and
// program (`by`: "Exported by") and when it was written (`at`). The next `n`.
int32_t export_lines(const tui_state* s, const char* by, const char* at, const char* name, const qd_import_info* info,
                     char (*text)[INFO_WIDTH], int32_t n) {
    if (!name || !info || n + 2 > INFO_LINES) return n;
    // The page draws every line safely, whatever bytes the file put here.
    char program[2 * QD_IMPORT_PROG_TEXT];
    snprintf(program, sizeof program, "%s%s%s", info->progname, info->progname[0] && info->progver[0] ? " " : "",
             info->progver);
    snprintf(text[n++], INFO_WIDTH, "%-20s%s (%s)", by, program[0] ? program : "(not said)", file_label(name));
    char date[QD_TIMES_TEXT] = "";
    char age[QD_TIMES_TEXT] = "";
    if (info->has_timestamp && info->timestamp <= INT64_MAX) {
        auto when = static_cast<int64_t>(info->timestamp);
        qd_times_text(when, false, date);
        qd_times_age(when, qd_times_now(s), age);
    }
    if (date[0])
        snprintf(text[n++], INFO_WIDTH, "%-20s%s%s%s%s", at, date, age[0] ? " (" : "", age, age[0] ? ")" : "");
    else
        snprintf(text[n++], INFO_WIDTH, "%-20s(not said)", at);
    return n;
}

// Which of several merged export files `e` came from: the one whose name
// begins the name of the tree it lies in below the root ("web1.json: /srv"),
// the longest such name when one is the start of another. Null at the root,
// for one file and for a scan.
const char* merged_source_of(const tui_state* s, const qd_entry* e) {
    const qd_tui_options* o = s->options;
    const qd_scan_result* r = s->result;
    if (!o || !o->source_files || o->source_file_count < 2 || e == r->root) return nullptr;
    const qd_entry* top = e;
    while (top->parent && top->parent != r->root) top = top->parent;
    if (top->parent != r->root) return nullptr;
    const char* name = qd_tree_get_name(top, r->name_arena);
    const char* found = nullptr;
    size_t found_len = 0;
    for (int32_t i = 0; i < o->source_file_count; i++) {
        const char* label = file_label(o->source_files[i]);
        size_t len = strlen(label);
        if (strncmp(name, label, len) == 0 && strncmp(name + len, ": ", 2) == 0 && (!found || len > found_len)) {
            found = label;
            found_len = len;
        }
    }
    return found;
}

// The lines of the information on `s->target`, into `text`; their number.
int32_t info_lines(const tui_state* s, char (*text)[INFO_WIDTH]) {
    const qd_entry* e = s->target;
    const qd_scan_result* r = s->result;
    constexpr int32_t LINES = INFO_LINES;
    constexpr int32_t WIDTH = INFO_WIDTH;
    int32_t n = 0;
    char path[QD_TUI_PATH_BYTES];
    qd_tree_get_path(e, r->name_arena, path, sizeof path);
    snprintf(text[n], WIDTH, "%-20s%s", "Path", path);
    if (const char* from = merged_source_of(s, e)) snprintf(text[++n], WIDTH, "%-20s%s", "From", from);
    struct stat st;
    // Looked at beneath the scan's root, never by the path shown.
    qd_beneath_failure why{};
    // An imported tree holds no root on this machine: what its export says is
    // all there is, and a file at the same path here is another file.
    bool imported = r->root_fd < 0;
    bool have_stat = !imported && qd_beneath_stat(r, e, &st, &why);
    const char* kind = e->is_dir ? "directory" : qd_tree_is_symlink(e) ? "symbolic link" : "file";
    if (have_stat) {
        if (S_ISLNK(st.st_mode))
            kind = "symbolic link";
        else if (S_ISREG(st.st_mode))
            kind = "regular file";
        else if (S_ISDIR(st.st_mode))
            kind = "directory";
        else if (S_ISFIFO(st.st_mode))
            kind = "named pipe";
        else if (S_ISSOCK(st.st_mode))
            kind = "socket";
        else if (S_ISCHR(st.st_mode))
            kind = "character device";
        else if (S_ISBLK(st.st_mode))
            kind = "block device";
    }
    n++;
    snprintf(text[n++], WIDTH, "%-20s%s%s", "Kind", kind, have_stat || imported ? "" : " (no longer on disk)");
    if (qd_tree_is_symlink(e) && !imported) target_line(r, e, text[n++], WIDTH);
    size_line(s, text[n++], WIDTH, "Apparent size", qd_usage_size(r, e, QD_MEASURE_APPARENT));
    size_line(s, text[n++], WIDTH, "Disk usage", qd_usage_size(r, e, QD_MEASURE_DISK));
    char when[QD_TIMES_TEXT];
    qd_times_text(qd_times_newest(s, e), false, when);
    if (when[0]) snprintf(text[n++], WIDTH, "%-20s%s", e->is_dir ? "Newest inside" : "Modified", when);
    if (e->is_dir) {
        snprintf(text[n++], WIDTH, "%-20s%lu", "Files below", e->file_count);
        snprintf(text[n++], WIDTH, "%-20s%lu", "Directories below", e->dir_count);
    }
    int32_t first_mark = n;
    if (e->marks & QD_MARK_READ_ERROR) {
        int32_t err = qd_tree_read_error_of(r, e);
        snprintf(text[n++], WIDTH, "%-20s! could not be read: %s", "Mark", err ? strerror(err) : "unknown error");
    }
    if (e->marks & QD_MARK_OTHER_FS) snprintf(text[n++], WIDTH, "%-20s> on another file system, not entered", "Mark");
    if (e->marks & QD_MARK_PSEUDO_FS) snprintf(text[n++], WIDTH, "%-20s> on a pseudo file system, not entered", "Mark");
    if (e->marks & QD_MARK_EXCLUDED) snprintf(text[n++], WIDTH, "%-20s< excluded, not counted", "Mark");
    if (qd_tree_is_symlink(e))
        snprintf(text[n++], WIDTH, "%-20s@ symbolic link, not followed: only its own blocks count", "Mark");
    if (e->marks & QD_MARK_NOT_READ) snprintf(text[n++], WIDTH, "%-20s^ not read: at the reading depth limit", "Mark");
    if (e->marks & QD_MARK_HARD_LINK) {
        // The link count is the file's own, or what the export said of it.
        uint64_t names = 0, dev = 0, ino = 0, nlink = 0;
        for (uint64_t i = 0; i < r->link_count; i++)
            if (r->links[i].entry == e) {
                dev = r->links[i].dev;
                ino = r->links[i].ino;
                nlink = imported ? r->links[i].nlink : 0;
            }
        for (uint64_t i = 0; i < r->link_count; i++)
            if (r->links[i].dev == dev && r->links[i].ino == ino) names++;
        if (have_stat) nlink = static_cast<uint64_t>(st.st_nlink);
        if (nlink > 0)
            snprintf(text[n++], WIDTH, "%-20sH hard link: %lu links, %lu in this scan", "Mark", nlink, names);
        else
            snprintf(text[n++], WIDTH, "%-20sH hard link: %lu names in this scan", "Mark", names);
    }
    if (n == first_mark) snprintf(text[n++], WIDTH, "%-20snone", "Marks");
    int64_t delta;
    int32_t change = qd_lists_change(s, e, &delta);
    // At the top of the tree the page also says where the scan came from.
    bool at_top = e == r->root || (s->view == VIEW_BROWSE && s->current == r->root);
    if (at_top && s->options) {
        n = export_lines(s, "Exported by", "Exported", s->options->source_name, s->options->source, text, n);
        n = export_lines(s, "Compared with", "Old scan exported", s->options->compared_name, s->options->compared, text,
                         n);
    }
    if (qd_lists_compare(s) && n < LINES) {
        char d[QD_TUI_SIZE_TEXT];
        qd_frame_format_change(s, delta, d);
        static const char* const names[] = {"unchanged", "grown", "shrunk", "new", "deleted"};
        snprintf(text[n++], WIDTH, "%-20s%s (%s)", "Change", d, change >= 0 && change <= 4 ? names[change] : "?");
    }
    return n;
}

// Splits `text` into lines of at most `cols` columns, the first at full width
// and the rest after `indent` blanks; a line breaks after the last blank that
// fits or after a "/", or inside a word longer than the line. Appends to s_page.
void wrap(const char* text, int32_t cols, int32_t indent) {
    size_t len = strlen(text);
    if (indent > cols - 12) indent = cols - 12 > 0 ? cols - 12 : 0;
    size_t at = 0;
    bool first = true;
    do {
        if (s_page.count == LINES_SHOWN) return;
        int32_t room = first ? cols : cols - indent;
        if (room < 1) room = 1;
        int32_t used = 0;
        size_t end = at, last_break = 0;
        while (end < len) {
            int32_t cp, w;
            bool safe;
            size_t n = qd_text_next(text + end, len - end, &cp, &w, &safe);
            if (used + w > room) break;
            // A line breaks at a blank or after a "/" (paths); the first
            // line keeps its label column whole.
            if (!first || used > indent) {
                if (text[end] == ' ') last_break = end;
                if (text[end] == '/' && used + w < room) last_break = end + 1;
            }
            used += w;
            end += n;
        }
        if (end < len && last_break > at) end = last_break;
        if (end == at) {  // a character wider than the room: alone on its line
            int32_t cp, w;
            bool safe;
            end += qd_text_next(text + end, len - end, &cp, &w, &safe);
        }
        s_lines[s_page.count++] = {text + at, end - at, first ? 0 : indent};
        at = end;
        while (at < len && text[at] == ' ') at++;
        first = false;
    } while (at < len);
}

}  // namespace

const qd_page* qd_pages_build(const tui_state* s) {
    s_page = {"", s_lines, 0};
    int32_t cols = s->cols - 3;
    if (s->overlay == QD_TUI_OVERLAY_HELP) {
        s_page.title = "Keys";
        int32_t n = 0;
        (void)qd_keys_table(&n);
        for (int32_t i = 0; i < n && i < HELP_LINES; i++) {
            qd_keys_help_line(i, s_help[i], HELP_WIDTH);
            wrap(s_help[i], cols, HELP_VALUE_COLUMN);
        }
    } else if (s->overlay == QD_TUI_OVERLAY_INFO && s->target) {
        s_page.title = "Information";
        int32_t n = info_lines(s, s_info);
        for (int32_t i = 0; i < n; i++) wrap(s_info[i], cols, INFO_VALUE_COLUMN);
    }
    return &s_page;
}

int32_t qd_pages_room(const tui_state* s) { return s->rows - 4 > 0 ? s->rows - 4 : 0; }

int32_t qd_pages_first_line(const tui_state* s, const qd_page* page) {
    int32_t last_first = page->count - qd_pages_room(s);
    int32_t first = s->overlay_scroll < last_first ? s->overlay_scroll : last_first;
    return first > 0 ? first : 0;
}

void qd_pages_keep_in_page(tui_state* s) {
    if (s->overlay != QD_TUI_OVERLAY_HELP && s->overlay != QD_TUI_OVERLAY_INFO) return;
    s->overlay_scroll = qd_pages_first_line(s, qd_pages_build(s));
}
