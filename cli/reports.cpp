#include "reports.hpp"

#include <cerrno>
#include <cstdlib>

#include "engine/documents.hpp"
#include "formats/compare.hpp"
#include "formats/html_report.hpp"
#include "formats/ncdu_export.hpp"
#include "formats/summary.hpp"

void qd_cli_print_document(const char* text) {
    fputs(text ? text : "{\"error\":\"out of memory\"}", stdout);
    fputc('\n', stdout);
}

// The tree, largest-files and extension reports are the program's documents,
// which the second family of exported calls gives a host too: ranked by the
// measure (disk usage unless --apparent-size), each entry with both sizes and
// its marks, a hard-linked inode counted once. The tree is ordered by the
// first tree report and that text is printed for every later one.
bool qd_cli_run_reports(const qd_cli_options* o, FILE** files, const qd_report_source* src,
                        qd_export_closer close_file) {
    qd_scan_result* result = src->result;
    char* tree_text = nullptr;
    char* extensions_text = nullptr;
    bool ok = true;
    for (int i = 0; i < o->action_count; i++) {
        const qd_cli_action& a = o->actions[i];
        switch (a.kind) {
            case QD_CLI_JSON:
                if (!tree_text) tree_text = qd_report_tree_to_depth(result, o->measure, o->print_depth);
                qd_cli_print_document(tree_text);
                break;
            case QD_CLI_TOP: {
                char* text = qd_report_top(result, o->measure, a.count);
                qd_cli_print_document(text);
                free(text);
                break;
            }
            case QD_CLI_EXTENSIONS:
                if (!extensions_text) extensions_text = qd_report_extensions(result, o->measure, 0);
                qd_cli_print_document(extensions_text);
                break;
            case QD_CLI_SUMMARY: {
                char* text = qd_summary_document(result);
                qd_cli_print_document(text);
                free(text);
                break;
            }
            case QD_CLI_CHANGES: {
                if (!src->compare) break;
                char* text = qd_compare_changes_json(src->compare, src->old_name, src->new_name, src->measure, a.count);
                qd_cli_print_document(text);
                free(text);
                break;
            }
            case QD_CLI_NCDU: {
                if (files[i] == stdout) fflush(stdout);
                errno = 0;
                bool written = ncdu_write_export(files[i], result, QD_VERSION, src->export_time);
                ok = close_file(files[i], a.file, written) && ok;
                break;
            }
            case QD_CLI_HTML: {
                if (files[i] == stdout) fflush(stdout);
                errno = 0;
                bool written = qd_html_report_write(files[i], result, o->measure, o->si);
                ok = close_file(files[i], a.file, written) && ok;
                break;
            }
        }
    }
    free(tree_text);
    free(extensions_text);
    return ok;
}
