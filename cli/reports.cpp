#include "reports.hpp"

#include <cerrno>
#include <cstdlib>

#include "engine/scanner.hpp"
#include "formats/html_report.hpp"
#include "quindaro_disk.h"

void qd_cli_print_document(const char* text) {
    fputs(text ? text : "{\"error\":\"out of memory\"}", stdout);
    fputc('\n', stdout);
}

namespace {

void print_and_free(char* text) {
    qd_cli_print_document(text);
    qdisk_text_free(text);
}

// The export through the descriptor of `file`, after what the stream holds.
bool write_ncdu(FILE* file, int id) {
    if (fflush(file) != 0) return false;
    errno = 0;
    return qdisk_export(id, fileno(file)) == QDISK_OK;
}

}  // namespace

// The tree, largest-files and extension reports are the program's documents,
// which the exported calls give any host: ranked by the measure (disk usage
// unless --apparent-size), each entry with both sizes and its marks, a
// hard-linked inode counted once. The tree is ordered by the first tree
// report and that text is printed for every later one.
bool qd_cli_run_reports(const qd_cli_options* o, FILE** files, const qd_report_source* src,
                        qd_export_closer close_file) {
    char* tree_text = nullptr;
    char* extensions_text = nullptr;
    bool ok = true;
    for (int i = 0; i < o->action_count; i++) {
        const qd_cli_action& a = o->actions[i];
        switch (a.kind) {
            case QD_CLI_JSON:
                if (!tree_text) tree_text = qdisk_report_tree_to_depth(src->id, src->measure, o->print_depth);
                qd_cli_print_document(tree_text);
                break;
            case QD_CLI_TOP: print_and_free(qdisk_report_top(src->id, src->measure, a.count)); break;
            case QD_CLI_EXTENSIONS:
                if (!extensions_text) extensions_text = qdisk_report_extensions(src->id, src->measure, 0);
                qd_cli_print_document(extensions_text);
                break;
            case QD_CLI_SUMMARY: print_and_free(qdisk_report_summary_by_name(src->id)); break;
            case QD_CLI_CHANGES: {
                if (src->old_id < 0) break;
                char* text =
                    qdisk_compare_named(src->old_id, src->id, src->measure, a.count, src->old_name, src->new_name);
                // A comparison that memory did not allow fails the program.
                ok = text && ok;
                print_and_free(text);
                break;
            }
            case QD_CLI_NCDU: {
                if (files[i] == stdout) fflush(stdout);
                bool written = write_ncdu(files[i], src->id);
                ok = close_file(files[i], a.file, written) && ok;
                break;
            }
            case QD_CLI_HTML: {
                if (files[i] == stdout) fflush(stdout);
                errno = 0;
                bool written = qd_html_report_write(files[i], qd_scanner_get_result(src->id), src->measure, o->si);
                ok = close_file(files[i], a.file, written) && ok;
                break;
            }
        }
    }
    qdisk_text_free(tree_text);
    qdisk_text_free(extensions_text);
    return ok;
}
