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
#include "engine/platform.hpp"
#include "engine/scanner.hpp"
#include "engine/usage.hpp"
#include "text/text_width.hpp"

namespace {

constexpr int PROGRESS_MS = 100;

bool read_only(tui_state* s) {
    if (s->options && s->options->read_only_reason) {
        snprintf(s->message, sizeof s->message, "%s", s->options->read_only_reason);
        return true;
    }
    return false;
}

}  // namespace

void qd_actions_ask_delete(tui_state* s) {
    if (read_only(s)) return;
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
    s->overlay = QD_TUI_OVERLAY_CONFIRM;
}

void qd_actions_delete(tui_state* s) {
    qd_entry* e = s->target;
    s->overlay = QD_TUI_OVERLAY_NONE;
    s->target = nullptr;
    char name[256];
    qd_tui_clean_text(qd_tree_get_name(e, s->result->name_arena), name, sizeof name);
    // A deleted directory may be the one shown or lie above it in no view;
    // only its parent's list changes.
    qd_remove_report report;
    bool ok = qd_remove_entry(s->result, e, &report);
    char freed_text[QD_TUI_SIZE_TEXT];
    qd_frame_size(s, report.freed, freed_text);
    char kept[300] = "";
    if (report.kept_mounts > 0) {
        char mount[256];
        qd_tui_clean_text(report.first_kept ? qd_tree_get_name(report.first_kept, s->result->name_arena) : "?", mount,
                          sizeof mount);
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
        qd_tree_get_path(report.first_failed ? report.first_failed : e, s->result->name_arena, where, sizeof where);
        qd_text_fit(where, strlen(where), 60, QD_FIT_START, shown, sizeof shown, nullptr);
        snprintf(s->message, sizeof s->message, "Deleted %lu, %lu could not be: %.200s: %.100s (%s freed)%s",
                 report.removed, report.failed, shown, strerror(report.first_error), freed_text, kept);
    }
    qd_lists_invalidate(s);
    qd_lists_ensure_visible(s);
}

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
    qd_scan_options o = *s->options->rescan;
    o.path = by_fd;
    if (o.max_depth > 0) {
        int32_t depth = 0;
        for (const qd_entry* e = s->current; e->parent; e = e->parent) depth++;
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
        if (state != QD_SCAN_PENDING && state != QD_SCAN_RUNNING) break;
        snprintf(s->message, sizeof s->message, "Rescanning %s: %lu entries, %.1fs (q: stop)", shown,
                 qd_scanner_progress(id), static_cast<double>(qd_time_ms() - start) / 1000.0);
        if (s->redraw) s->redraw(s);
        unsigned char b;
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
    if (state == QD_SCAN_DONE && !cancelled) {
        const qd_scan_result* fresh = qd_scanner_get_result(id);
        bool ok = fresh && fresh->root && qd_graft_subtree(s->result, s->current, fresh);
        qd_lists_sort_subtree(s, s->current);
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
    qd_lists_invalidate(s);
    qd_lists_ensure_visible(s);
}
