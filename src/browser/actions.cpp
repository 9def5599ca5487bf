/*
 * Carries out the browser's work on the disk and the marks behind it, keeping the in-memory tree,
 * the lists and the footer message in step. A removal takes two calls: the first makes a plan and
 * opens the confirmation overlay, and a later one deletes or trashes what `target`, `batch` and
 * `marked` in the shared state name. A refresh instead runs in one call, which polls a background
 * scan and grafts its result over the current directory. Work that can change the tree ends by
 * pruning marks and invalidating the lists, so later drawing does not use entries that are gone.
 */
#include "browser/actions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "browser/frame.hpp"
#include "browser/lists.hpp"
#include "browser/terminal.hpp"
#include "disk/beneath.hpp"
#include "disk/refresh.hpp"
#include "disk/remove.hpp"
#include "disk/trash.hpp"
#include "engine/array.hpp"
#include "engine/platform.hpp"
#include "engine/scanner.hpp"
#include "engine/usage.hpp"
#include "text/text_width.hpp"

namespace {

constexpr int PROGRESS_MS = 100;

// True means the action must stop, with the reason already in the message. The delete question
// checks this before its overlay opens; the functions that answer the question do not check again.
bool read_only(tui_state* s) {
    if (s->options && s->options->read_only_reason) {
        snprintf(s->message, sizeof s->message, "%s", s->options->read_only_reason);
        return true;
    }
    return false;
}

}  // namespace

namespace {

// Climbs to the topmost ancestor, so an entry also fails when a directory above it was cut off,
// not only when it was itself.
bool attached(const tui_state* s, const qd_entry* e) {
    while (e->parent) e = e->parent;
    return e == s->result->root;
}

// What left the tree leaves the marks.
void prune_marks(tui_state* s) {
    // Compacts in place: `kept` never passes `i`, so no unread mark is overwritten and the order
    // holds. With marks A, B, C and B gone, A stays at 0, C moves to 1 and the count becomes 2.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < s->marked_count; i++)
        if (attached(s, s->marked[i])) s->marked[kept++] = s->marked[i];
    s->marked_count = kept;
}

// The entries the question is about: the marked ones, or the one asked about.
qd_entry** chosen(tui_state* s, uint64_t* count) {
    if (s->batch) {
        *count = s->marked_count;
        return s->marked;
    }
    *count = 1;
    // The single target is handed out as an array of one, so callers need no second path. The
    // pointer leads into the state and sees null once end_question clears `target`.
    return &s->target;
}

// Must come last in an action: subject() and chosen() read the fields cleared here. The lists are
// invalidated before the selection is made visible, so that it is fitted to the new rows.
void end_question(tui_state* s) {
    s->overlay = QD_TUI_OVERLAY_NONE;
    s->target = nullptr;
    s->batch = false;
    prune_marks(s);
    qd_lists_invalidate(s);
    qd_lists_ensure_visible(s);
}

// The name of the entry asked about, or "N entries" for the marks, cleaned.
void subject(tui_state* s, char* out, size_t cap) {
    if (s->batch) {
        snprintf(out, cap, "%lu entries", s->marked_count);
        return;
    }
    qd_tui_clean_text(qd_tree_get_name(s->target, s->result->name_arena), out, static_cast<int32_t>(cap));
}

}  // namespace

void qd_actions_ask_delete(tui_state* s) {
    if (read_only(s)) return;
    int32_t max_depth = s->options && s->options->rescan ? s->options->rescan->max_depth : 0;
    // Pruned before the count is tested, so marks that are all stale fall through to the
    // highlighted entry instead of opening a batch question about nothing.
    prune_marks(s);
    if (s->marked_count > 0 && s->overlay == QD_TUI_OVERLAY_NONE) {
        s->batch = true;
        // The batch works from `marked`, but the footer draws the question only when `target` is
        // set, so it must not stay null here.
        s->target = s->marked[0];
        qd_remove_plan_entries(s->result, s->marked, s->marked_count, max_depth, &s->plan);
        s->overlay = QD_TUI_OVERLAY_CONFIRM;
        return;
    }
    qd_entry* e = s->overlay == QD_TUI_OVERLAY_NONE ? qd_lists_highlighted(s) : nullptr;
    if (!e) {
        snprintf(s->message, sizeof s->message, "Nothing to delete here");
        return;
    }
    if (!e->parent) {
        snprintf(s->message, sizeof s->message, "The scan's root cannot be deleted");
        return;
    }
    s->target = e;
    s->batch = false;
    qd_remove_plan_entries(s->result, &e, 1, max_depth, &s->plan);
    s->overlay = QD_TUI_OVERLAY_CONFIRM;
}

namespace {

// After entries left the tree: every list above them is ordered again (their
// sizes moved), and the highlight stays on the entry it was on, or on its
// neighbour when that entry went.
void reorder_after_change(tui_state* s, qd_entry* const* parents, uint64_t count, qd_entry* highlighted) {
    // Marked siblings share a parent, so the same list may be sorted more than once; that only
    // repeats work.
    for (uint64_t i = 0; i < count; i++)
        if (parents[i]) qd_lists_sort_up_from(s, parents[i]);
    if (s->view != VIEW_BROWSE || !highlighted) return;
    // A deleted entry is no longer found and the selected row number is left alone: with row 5
    // deleted, row 5 now holds what followed it.
    int32_t i = qd_lists_index_of(s, s->current, highlighted);
    if (i >= 0) qd_lists_move_to(s, i, qd_lists_children(s, s->current));
}

// The parents of `entries`, taken before they leave the tree; null when
// there is no room (the lists then keep their order).
qd_entry** parents_of(qd_entry* const* entries, uint64_t count) {
    // Asks for at least one slot, because calloc of zero items may return null, which here has to
    // mean only that memory ran out.
    auto** parents = static_cast<qd_entry**>(calloc(count ? count : 1, sizeof(qd_entry*)));
    for (uint64_t i = 0; parents && i < count; i++) parents[i] = entries[i]->parent;
    return parents;
}

}  // namespace

// The name, the highlight and the parents are all read before the removal, which changes the links
// they come from. The outcome is then worded as one of three: nothing removed because something
// changed, all done, or partly done with the first error.
void qd_actions_delete(tui_state* s) {
    char name[256];
    subject(s, name, sizeof name);
    uint64_t count = 0;
    qd_entry** entries = chosen(s, &count);
    // Stands in for the path in the partial-failure message when the report names no failed entry.
    const qd_entry* first = entries[0];
    qd_entry* highlighted = qd_lists_highlighted(s);
    qd_entry** parents = parents_of(entries, count);
    // A deleted directory may be the one shown or lie above it in no view;
    // only its parent's list changes.
    qd_remove_report report;
    bool ok = qd_remove_entries(s->result, entries, count, &report);
    if (parents) reorder_after_change(s, parents, count, highlighted);
    free(parents);
    char freed_text[QD_TUI_SIZE_TEXT];
    qd_frame_size(s, report.freed, freed_text);
    char kept[300] = "";
    if (report.kept_mounts > 0) {
        char mount[256];
        qd_tui_clean_text(report.first_kept ? qd_tree_get_name(report.first_kept, s->result->name_arena) : "?", mount,
                          sizeof mount);
        // One kept mount named data gives "; kept 1 mount point (data)"; two give "mount points"
        // with only the first named.
        snprintf(kept, sizeof kept, "; kept %lu mount point%s (%.100s)", report.kept_mounts,
                 report.kept_mounts == 1 ? "" : "s", mount);
    }
    if (report.changed && report.removed == 0) {
        qd_beneath_failure why = {report.first_failed, 0, true};
        char reason[300];
        qd_beneath_describe(s->result, &why, reason, sizeof reason);
        char clean[300];
        qd_tui_clean_text(reason, clean, sizeof clean);
        snprintf(s->message, sizeof s->message, "Nothing deleted: %s", clean);
    } else if (ok || report.failed == 0) {
        snprintf(s->message, sizeof s->message, "Deleted %s: %s freed%s", name, freed_text, kept);
    } else {
        char where[QD_TUI_PATH_BYTES];
        char shown[256];
        qd_tree_get_path(report.first_failed ? report.first_failed : first, s->result->name_arena, where, sizeof where);
        // Cut at the start, so the end of a long path, where the failing name is, stays readable.
        qd_text_fit(where, strlen(where), 60, QD_FIT_START, shown, sizeof shown, nullptr);
        snprintf(s->message, sizeof s->message, "Deleted %lu, %lu could not be: %.200s: %.100s (%s freed)%s",
                 report.removed, report.failed, shown, strerror(report.first_error), freed_text, kept);
    }
    end_question(s);
}

// Follows the same order as the delete: names and parents first, then the move, the reordering and
// the message, and end_question last.
void qd_actions_trash(tui_state* s) {
    char name[256];
    subject(s, name, sizeof name);
    uint64_t count = 0;
    qd_entry** entries = chosen(s, &count);
    char home[4096];
    // A null home tells the trash code that no home trash could be worked out.
    qd_trash_place place = {qd_trash_home(home, sizeof home) ? home : nullptr, static_cast<uint32_t>(geteuid())};
    qd_entry* highlighted = qd_lists_highlighted(s);
    qd_entry** parents = parents_of(entries, count);
    qd_trash_report report;
    bool ok = qd_trash_entries(s->result, entries, count, &place, &report);
    if (parents) reorder_after_change(s, parents, count, highlighted);
    free(parents);
    char trash[256];
    qd_tui_clean_text(report.trash, trash, sizeof trash);
    if (ok) {
        snprintf(s->message, sizeof s->message, "Moved %.200s to the trash (%.200s): nothing freed until it is emptied",
                 name, trash);
    } else {
        // These two errors get their own words because the system's text for them would not tell
        // the user what happened or what to do.
        const char* why =
            report.first_error == EXDEV
                ? "no trash on its file system, and nothing is copied to another"
                : (report.first_error == ESTALE ? "changed since the scan; press R" : strerror(report.first_error));
        char failed[256];
        qd_tui_clean_text(report.first_failed ? qd_tree_get_name(report.first_failed, s->result->name_arena) : "?",
                          failed, sizeof failed);
        snprintf(s->message, sizeof s->message, "Moved %lu to the trash, %lu not: %.100s: %.100s", report.moved,
                 report.failed, failed, why);
    }
    end_question(s);
}

void qd_actions_toggle_mark(tui_state* s) {
    if (read_only(s)) return;
    qd_entry* e = s->overlay == QD_TUI_OVERLAY_NONE ? qd_lists_highlighted(s) : nullptr;
    if (!e || !e->parent) {
        snprintf(s->message, sizeof s->message, e ? "The scan's root cannot be marked" : "Nothing to mark here");
        return;
    }
    bool was = false;
    uint64_t kept = 0;
    // One pass both finds the entry and drops it, so `was` decides whether this key press unmarked
    // it or still has to add it.
    for (uint64_t i = 0; i < s->marked_count; i++) {
        if (s->marked[i] == e)
            was = true;
        else
            s->marked[kept++] = s->marked[i];
    }
    // Set before the push, which appends at this count.
    s->marked_count = kept;
    if (!was && !qd_array_push(&s->marked, &s->marked_count, &s->marked_cap, e)) {
        snprintf(s->message, sizeof s->message, "No room for another mark");
        return;
    }
    qd_lists_move_to(s, s->selected + 1, qd_lists_row_count(s));
}

void qd_actions_clear_marks(tui_state* s) {
    // The message depends on the count, so it is written before the count is reset. The array
    // itself stays allocated for later marks.
    snprintf(s->message, sizeof s->message, s->marked_count ? "Marks cleared" : "Nothing is marked");
    s->marked_count = 0;
}

// A mark below another marked directory is skipped, since that directory's size already includes
// it: a marked 10 GB directory and a marked 2 GB file inside it total 10 GB. Each mark's ancestors
// are compared with all marks, and the footer repeats this on the frames where it shows the marked
// size.
uint64_t qd_actions_marked_size(const tui_state* s) {
    uint64_t total = 0;
    for (uint64_t i = 0; i < s->marked_count; i++) {
        bool inside = false;
        for (const qd_entry* a = s->marked[i]->parent; a && !inside; a = a->parent)
            for (uint64_t j = 0; j < s->marked_count && !inside; j++) inside = s->marked[j] == a;
        if (!inside) total = qd_sat_add(total, qd_usage_size(s->result, s->marked[i], QD_MEASURE_DISK));
    }
    return total;
}

// Holds the browser's thread until the scan has ended, redrawing and reading keys itself
// meanwhile. From the open onwards each way out must close `fd` and free `path`.
void qd_actions_refresh(tui_state* s) {
    if (read_only(s)) return;
    if (!s->options || !s->options->rescan) {
        snprintf(s->message, sizeof s->message, "Refresh is not available here");
        return;
    }
    if (s->view != VIEW_BROWSE) {
        snprintf(s->message, sizeof s->message, "Refresh works in the directory list");
        return;
    }
    auto* path = static_cast<char*>(malloc(QD_TUI_PATH_BYTES));
    if (!path) return;
    qd_tree_get_path(s->current, s->result->name_arena, path, QD_TUI_PATH_BYTES);
    char shown[256];
    qd_text_fit(path, strlen(path), 60, QD_FIT_START, shown, sizeof shown, nullptr);
    // The rescan reads the directory reached beneath the scan's root, by a
    // name that cannot lead anywhere else.
    char by_fd[64];
    qd_beneath_failure why{};
    int fd = qd_refresh_open(s->result, s->current, by_fd, sizeof by_fd, &why);
    if (fd < 0) {
        char reason[300], clean[300];
        qd_beneath_describe(s->result, &why, reason, sizeof reason);
        qd_tui_clean_text(reason, clean, sizeof clean);
        snprintf(s->message, sizeof s->message, "Cannot rescan: %.400s", clean);
        free(path);
        return;
    }
    // A copy, so the path and depth set below do not alter the options that later refreshes start
    // from.
    qd_scan_options o = *s->options->rescan;
    // Points into this stack frame, which is sound because the function does not return before the
    // scan has ended and been freed.
    o.path = by_fd;
    if (o.max_depth > 0) {
        int32_t depth = 0;
        for (const qd_entry* e = s->current; e->parent; e = e->parent) depth++;
        // The limit counts from the scan's root, so the levels already descended are taken off: a
        // limit of 5 at depth 2 leaves 3. At depth 5 or deeper it becomes 1, as 0 would not count
        // as a limit.
        o.max_depth = o.max_depth > depth ? o.max_depth - depth : 1;
    }
    // The scan's threads start with the signals the browser and the program
    // handle blocked (the scanner starts them so), so every such signal
    // still reaches this thread.
    int32_t id = qd_scanner_scan_async(&o);
    if (id < 0) {
        snprintf(s->message, sizeof s->message, "The rescan could not be started");
        close(fd);
        free(path);
        return;
    }
    uint64_t start = qd_time_ms();
    bool cancelled = false;
    int32_t state;
    for (;;) {
        state = qd_scanner_get_state(id);
        // The only way out of the loop. A cancel does not leave at once but waits for the scanner
        // to report an end state, so the scan is not freed while running.
        if (state != QD_SCAN_PENDING && state != QD_SCAN_RUNNING) break;
        snprintf(s->message, sizeof s->message, "Rescanning %s: %lu entries, %.1fs (q: stop)", shown,
                 qd_scanner_progress(id), static_cast<double>(qd_time_ms() - start) / 1000.0);
        if (s->redraw) s->redraw(s);
        unsigned char b;
        // The wait for a key also paces the loop, giving about ten redraws a second when nothing
        // is typed. Keys other than the stop keys are read and dropped.
        qd_term_read r = qd_term_read_byte(&b, PROGRESS_MS);
        if (r == QD_TERM_BYTE && (b == 'q' || b == QD_KEY_CTRL_C || b == QD_TERM_ESC)) {
            qd_scanner_cancel(id);
            cancelled = true;
        }
        if (r == QD_TERM_ENDED) {
            qd_scanner_cancel(id);
            cancelled = true;
        }
    }
    // A scan can finish just as it is cancelled; testing the flag too discards that result, so
    // "nothing changed" stays true.
    if (state == QD_SCAN_DONE && !cancelled) {
        const qd_scan_result* fresh = qd_scanner_get_result(id);
        bool ok = fresh && fresh->root && qd_graft_subtree(s->result, s->current, fresh);
        qd_lists_sort_subtree(s, s->current);
        // Both formats must take the same arguments in the same order, as they share one list.
        snprintf(s->message, sizeof s->message,
                 ok ? "Rescanned %s: %lu entries in %.1fs" : "Rescanned %s, but out of memory: %lu entries in %.1fs",
                 shown, fresh ? fresh->total_files + fresh->total_dirs + 1 : 0ul,
                 static_cast<double>(qd_time_ms() - start) / 1000.0);
    } else {
        snprintf(s->message, sizeof s->message, "Rescan of %s %s; nothing changed", shown,
                 cancelled ? "stopped" : "failed");
    }
    qd_scanner_free(id);
    close(fd);
    free(path);
    // Marks below the rescanned directory may point to entries the graft replaced, so they are
    // checked before anything draws or counts them.
    prune_marks(s);
    qd_lists_invalidate(s);
    qd_lists_ensure_visible(s);
}
