// The program's command line: one table of options, read into one record.
//
// qd_cli_parse reads argv into a qd_cli_options and says what to do next:
// run, print the help or the version, or stop on a usage error whose message
// it gives. It prints nothing and never ends the process, so the program
// decides how to report and tests can call it freely. Texts in the record
// point into argv; the exclusion list is the record's own (qd_cli_options_free).
//
// One thread; argv is only read.
#pragma once

#include <cstdint>

struct qd_exclude_list;

enum qd_cli_action_kind : int {
    QD_CLI_JSON,
    QD_CLI_TOP,
    QD_CLI_EXTENSIONS,
    QD_CLI_SUMMARY,
    QD_CLI_NCDU,
    QD_CLI_HTML,
    QD_CLI_CHANGES,
};

// One report to print, in command-line order.
struct qd_cli_action {
    qd_cli_action_kind kind;
    int count;         // --top, --changes
    const char* file;  // --export-ncdu, --html
};

// --color: when the browser draws in colour.
enum qd_cli_colour : int32_t {
    QD_CLI_COLOUR_AUTO = 0,  // on a terminal, unless NO_COLOR is set (to any value)
    QD_CLI_COLOUR_ALWAYS = 1,
    QD_CLI_COLOUR_NEVER = 2,
};

constexpr int QD_CLI_MAX_ACTIONS = 64;
constexpr int QD_CLI_MAX_IMPORTS = 256;

struct qd_cli_options {
    const char* path;  // PATH, "." when none was given
    int read_depth;    // --read-depth: levels read below PATH; 0: every level
    int print_depth;   // -d: levels of the tree report printed below PATH; -1: every level
    bool follow_symlinks;
    bool one_file_system;
    bool exclude_caches;
    qd_exclude_list* excludes;  // null until a pattern is given
    int32_t measure;            // QD_MEASURE_*: what the browser, --html and --changes count
    qd_cli_action actions[QD_CLI_MAX_ACTIONS];
    int action_count;
    const char* imports[QD_CLI_MAX_IMPORTS];  // -f FILE, in order
    int import_count;
    const char* compare_old;  // --compare OLD
    bool read_only;           // --read-only: the browser's d and R are off
    int32_t colour;           // qd_cli_colour: --color
    bool si;                  // --si: the browser's sizes in powers of 1000
};

enum qd_cli_parse_status : int {
    QD_CLI_RUN = 0,
    QD_CLI_HELP = 1,     // -h or --help: print QD_CLI_USAGE
    QD_CLI_VERSION = 2,  // --version
    QD_CLI_USAGE_ERROR = 3,
};

// The --help text.
extern const char QD_CLI_USAGE[];

// Reads the arguments after argv[0] into `out` (zeroed first). On
// QD_CLI_USAGE_ERROR `*message` is a malloc'd sentence the caller frees (null
// when not even that could be had); otherwise it is null. Names and values
// from the command line appear in messages in their safe, quoted form.
[[nodiscard]] qd_cli_parse_status qd_cli_parse(int argc, char** argv, qd_cli_options* out, char** message);

// Whether the browser draws in colour: --color=always or never as told; auto
// when the output is a terminal and `no_color` (the NO_COLOR variable, null
// when unset) is not set, whatever its value.
[[nodiscard]] bool qd_cli_colour_on(const qd_cli_options* options, const char* no_color, bool terminal);

// Frees what the record owns (the exclusion list); the record is then empty.
void qd_cli_options_free(qd_cli_options* options);

// Appends a report, as the options do; false when the list is full.
[[nodiscard]] bool qd_cli_options_add_action(qd_cli_options* options, qd_cli_action action);

// A count written in decimal digits only, no larger than INT_MAX, into
// `*value`; false, `*value` untouched, for anything else.
[[nodiscard]] bool qd_cli_parse_count(const char* text, int* value);
