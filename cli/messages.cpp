/*
 * Prints a scan's count of unreadable directories, then an example path and its error text if one
 * is found.
 */
#include "messages.hpp"

#include <cstdio>
#include <cstring>

#include "engine/json.hpp"
#include "engine/usage.hpp"

bool qd_cli_note_read_errors(const qd_scan_result* result, const char* program) {
    if (!result || result->read_errors == 0) return false;
    // Static storage makes calls share this buffer, so they must not overlap.
    static char path[8192];
    int32_t err = 0;
    bool have_example = qd_usage_first_error(result, path, sizeof path, &err);
    char count[32];
    qd_json_format_u64(result->read_errors, count);
    bool one = result->read_errors == 1;
    fprintf(stderr, "%s: %s %s could not be read", program, count, one ? "directory" : "directories");
    // Without an example, the line ends after the count.
    if (have_example) {
        qd_cli_shown name(path);
        fprintf(stderr, "%s%s: %s", one ? ": " : ", e.g. ", name.str(), strerror(err));
    }
    fputc('\n', stderr);
    return true;
}
