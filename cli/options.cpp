/*
 * Turns the command line into one options record by looking each argument up in a table. The main
 * loop hands dashed arguments to the long or short reader; each finds its table entry, fetches a
 * value if the entry wants one, and passes both to a shared step that checks the value and calls
 * the entry's handler. Handlers write into the record through a small parser state, which also
 * keeps the first error message. Rules that involve several options are checked only after the
 * last argument, so options may come in any order. Strings are kept as pointers into argv, which
 * must outlive the record.
 */
#include "options.hpp"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/exclude.hpp"
#include "engine/usage.hpp"
#include "text/safe_text.hpp"

// The parser never reads this text, so a change to the option table or to a limit has to be made
// here by hand as well.
const char QD_CLI_USAGE[] =
    "Usage: quindaro-disk [OPTIONS] [PATH]\n"
    "Scans PATH (default .) and shows where the space goes, in a terminal browser\n"
    "or as JSON reports.\n"
    "\n"
    "  -d, --max-depth N       print the tree report (--json) N levels below PATH at most;\n"
    "                          sizes stay whole, as du -d\n"
    "      --read-depth N      read at most N levels below PATH (0: no limit); deeper\n"
    "                          directories are listed unread and the totals are partial\n"
    "  -L, --follow-symlinks   follow symbolic links\n"
    "  -x, --one-file-system   do not enter directories on other file systems\n"
    "      --exclude PATTERN   leave out entries matching the shell PATTERN (repeatable)\n"
    "      --exclude-from FILE leave out entries matching any pattern in FILE, one a line\n"
    "      --exclude-caches    leave out directories holding a valid CACHEDIR.TAG\n"
    "      --apparent-size     count bytes in files instead of disk usage\n"
    "      --json              print the tree report (to the depth -d allows)\n"
    "      --top N             print the N largest files\n"
    "      --extensions        print the space taken by each file-name extension\n"
    "                          (these three rank by the measure and give both sizes)\n"
    "      --summary           print the path and the totals\n"
    "      --export-ncdu FILE  write the scan in ncdu's export format to FILE (-: standard output)\n"
    "      --html FILE         write a treemap of the scan as one HTML page to FILE (-: standard output)\n"
    "  -f FILE                 read a scan from an export FILE (-: standard input) instead of\n"
    "                          scanning; several -f show the files under one root\n"
    "      --compare OLD       compare with the export OLD: the browser shows each entry's change\n"
    "      --changes N         with --compare: print the N largest changes\n"
    "      --read-only         browse without the delete and refresh keys\n"
    "      --color WHEN        colour in the browser: auto (on a terminal, unless NO_COLOR\n"
    "                          is set), always or never\n"
    "      --si                sizes in the browser and the --html page in powers of 1000\n"
    "  -h, --help              print this help and exit\n"
    "      --version           print the version and exit\n"
    "\n"
    "Reports are printed in the order given, one JSON document per line. With no\n"
    "report and a terminal on standard input and output, the browser opens;\n"
    "otherwise the summary is printed.\n"
    "\n"
    "Exit status: 0 done, 1 scan failed or cancelled or some directory could not\n"
    "be read, 2 usage error or unusable PATH, 130 or 143 interrupted.\n";

namespace {

// What an option takes after it, and so what a missing or bad value is called.
enum value_kind : int {
    // Both readers test for this kind before looking for a value, so such an option never consumes
    // the next argument.
    NO_VALUE,
    COUNT_VALUE,    // decimal digits, at most INT_MAX
    FILE_VALUE,     // a non-empty file name
    PATTERN_VALUE,  // any text, the empty one too
    WORD_VALUE,     // one of the words the option names
};

// State shared by the handlers during one parse. The flag is separate from the message because an
// error still counts when no memory was left for its text.
struct parser {
    qd_cli_options* options;
    char* message;  // the first usage error, malloc'd
    bool failed;
};

// Applies one option; `value` is its text (null for NO_VALUE), `count` its
// number for COUNT_VALUE. False after recording a usage error.
using apply_fn = bool (*)(parser* p, const char* value, int count);

// The readers are driven by this table row alone: a new option needs a row and a handler, not a
// new branch in them.
struct option_entry {
    char short_name;        // '\0': no short form
    const char* long_name;  // null: no long form
    value_kind value;
    qd_cli_parse_status ends_with;  // QD_CLI_HELP, QD_CLI_VERSION, or QD_CLI_RUN to go on
    apply_fn apply;                 // null for the options that end the parse
};

// Records the first usage error: `fmt` with its one %s replaced by `arg`
// (quoted always when `quote` is QD_SAFE_TEXT_ALWAYS, as needed otherwise).
bool fail_with(parser* p, const char* fmt, const char* arg, int quote) {
    // Later errors are dropped, so the message already held is neither replaced nor leaked. The
    // result is always false, which lets a handler return this call directly.
    if (p->failed) return false;
    p->failed = true;
    char* shown = arg ? qd_safe_text_dup(arg, quote) : nullptr;
    const char* text = arg ? (shown ? shown : "(text not shown: out of memory)") : "";
    // The first call only measures, so the buffer fits a name of any length; the second writes the
    // text. For example, a length of 20 allocates 21 bytes, the last for the terminator.
    int len = snprintf(nullptr, 0, fmt, text);
    if (len >= 0) {
        p->message = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
        if (p->message) snprintf(p->message, static_cast<size_t>(len) + 1, fmt, text);
    }
    free(shown);
    return false;
}

bool fail(parser* p, const char* fmt, const char* arg) { return fail_with(p, fmt, arg, QD_SAFE_TEXT_ALWAYS); }

// The sentence is copied, not pointed to, because the message is later passed to free. It is not
// used as a format, so a percent sign in it would be harmless.
bool fail_plain(parser* p, const char* sentence) {
    if (p->failed) return false;
    p->failed = true;
    p->message = strdup(sentence);
    return false;
}

// The number in the sentence is written out and must follow QD_CLI_MAX_ACTIONS.
bool add_action(parser* p, qd_cli_action a) {
    if (qd_cli_options_add_action(p->options, a)) return true;
    return fail_plain(p, "too many reports (at most 64)");
}

// Creates the list on first use. A non-null list therefore means that an exclusion option was
// given, which check_combination relies on. The record owns it at once, so it has to be freed even
// when the parse ends in an error.
qd_exclude_list* exclude_list(parser* p) {
    if (!p->options->excludes) p->options->excludes = qd_exclude_create();
    if (!p->options->excludes) fail_plain(p, "out of memory");
    return p->options->excludes;
}

// The assignment yields true, which doubles as the handler's success result; the same holds for
// the other switches below.
bool set_follow(parser* p, const char*, int) { return p->options->follow_symlinks = true; }
bool set_one_file_system(parser* p, const char*, int) { return p->options->one_file_system = true; }
bool set_exclude_caches(parser* p, const char*, int) { return p->options->exclude_caches = true; }
bool set_read_only(parser* p, const char*, int) { return p->options->read_only = true; }
bool set_si(parser* p, const char*, int) { return p->options->si = true; }
bool set_colour(parser* p, const char* when, int) {
    // The index of a word is stored as the qd_cli_colour value, so the order must match that enum:
    // "never" is found at index 2, which is QD_CLI_COLOUR_NEVER.
    static const char* const names[] = {"auto", "always", "never"};
    for (int32_t i = 0; i < 3; i++)
        if (strcmp(when, names[i]) == 0) return p->options->colour = i, true;
    return fail(p, "--color takes auto, always or never, not %s", when);
}
bool set_apparent(parser* p, const char*, int) {
    p->options->measure = QD_MEASURE_APPARENT;
    return true;
}
bool set_print_depth(parser* p, const char*, int count) {
    // A parsed count is never negative, so an explicit 0 stays distinct from the -1 that means no
    // limit. When the option is repeated, the last one wins.
    p->options->print_depth = count;
    return true;
}
bool set_read_depth(parser* p, const char*, int count) {
    // Here 0 is also the starting value, so giving 0 is the same as leaving the option out, even
    // beside -f.
    p->options->read_depth = count;
    return true;
}
bool set_compare(parser* p, const char* file, int) {
    p->options->compare_old = file;
    return true;
}

bool add_import(parser* p, const char* file, int) {
    qd_cli_options* o = p->options;
    // Checked before the store, so the array is never written past its end; the number in the
    // sentence must follow QD_CLI_MAX_IMPORTS.
    if (o->import_count == QD_CLI_MAX_IMPORTS) return fail_plain(p, "too many files to read (at most 256)");
    o->imports[o->import_count++] = file;
    return true;
}

bool add_pattern(parser* p, const char* pattern, int) {
    qd_exclude_list* list = exclude_list(p);
    if (!list) return false;
    if (!qd_exclude_add(list, pattern)) return fail_plain(p, "out of memory");
    return true;
}

// A pattern file that cannot be read is a usage error, like a bad option.
bool add_pattern_file(parser* p, const char* file, int) {
    qd_exclude_list* list = exclude_list(p);
    if (!list) return false;
    int err = qd_exclude_add_file(list, file);
    if (err == 0) return true;
    char fmt[160];
    // Builds a format in two stages: the reason goes in now, while the doubled percent leaves one
    // "%s" for fail_with to fill with the file name. The placeholder stands near the front, so an
    // overlong reason is cut at its end without losing it.
    snprintf(fmt, sizeof fmt, "cannot read patterns from %%s: %s", strerror(err));
    return fail_with(p, fmt, file, QD_SAFE_TEXT_AS_NEEDED);
}

// Each use appends another action, so repeating a report option prints that report again. Fields
// the kind does not use are 0 or null.
bool add_json(parser* p, const char*, int) { return add_action(p, {QD_CLI_JSON, 0, nullptr}); }
bool add_extensions(parser* p, const char*, int) { return add_action(p, {QD_CLI_EXTENSIONS, 0, nullptr}); }
bool add_summary(parser* p, const char*, int) { return add_action(p, {QD_CLI_SUMMARY, 0, nullptr}); }
bool add_top(parser* p, const char*, int count) { return add_action(p, {QD_CLI_TOP, count, nullptr}); }
bool add_changes(parser* p, const char*, int count) { return add_action(p, {QD_CLI_CHANGES, count, nullptr}); }
bool add_ncdu(parser* p, const char* file, int) { return add_action(p, {QD_CLI_NCDU, 0, file}); }
bool add_html(parser* p, const char* file, int) { return add_action(p, {QD_CLI_HTML, 0, file}); }

// Every option the program takes. --help and -h, like --version, end the
// parse at once, whatever follows.
constexpr option_entry OPTIONS[] = {
    {'h', "--help", NO_VALUE, QD_CLI_HELP, nullptr},
    {'\0', "--version", NO_VALUE, QD_CLI_VERSION, nullptr},
    {'d', "--max-depth", COUNT_VALUE, QD_CLI_RUN, set_print_depth},
    {'\0', "--read-depth", COUNT_VALUE, QD_CLI_RUN, set_read_depth},
    {'L', "--follow-symlinks", NO_VALUE, QD_CLI_RUN, set_follow},
    {'x', "--one-file-system", NO_VALUE, QD_CLI_RUN, set_one_file_system},
    {'\0', "--exclude", PATTERN_VALUE, QD_CLI_RUN, add_pattern},
    {'\0', "--exclude-from", FILE_VALUE, QD_CLI_RUN, add_pattern_file},
    {'\0', "--exclude-caches", NO_VALUE, QD_CLI_RUN, set_exclude_caches},
    {'\0', "--apparent-size", NO_VALUE, QD_CLI_RUN, set_apparent},
    {'\0', "--json", NO_VALUE, QD_CLI_RUN, add_json},
    {'\0', "--top", COUNT_VALUE, QD_CLI_RUN, add_top},
    {'\0', "--extensions", NO_VALUE, QD_CLI_RUN, add_extensions},
    {'\0', "--summary", NO_VALUE, QD_CLI_RUN, add_summary},
    {'\0', "--export-ncdu", FILE_VALUE, QD_CLI_RUN, add_ncdu},
    {'\0', "--html", FILE_VALUE, QD_CLI_RUN, add_html},
    {'f', nullptr, FILE_VALUE, QD_CLI_RUN, add_import},
    {'\0', "--compare", FILE_VALUE, QD_CLI_RUN, set_compare},
    {'\0', "--changes", COUNT_VALUE, QD_CLI_RUN, add_changes},
    {'\0', "--read-only", NO_VALUE, QD_CLI_RUN, set_read_only},
    {'\0', "--color", WORD_VALUE, QD_CLI_RUN, set_colour},
    {'\0', "--si", NO_VALUE, QD_CLI_RUN, set_si},
};

const option_entry* find_long(const char* arg, size_t name_len) {
    // The lengths must be equal, so abbreviations are refused and "--exclude" cannot match the
    // start of "--exclude-from". For "--top=5" the length is 5, and only "--top" is compared.
    for (const option_entry& e : OPTIONS)
        if (e.long_name && strlen(e.long_name) == name_len && strncmp(e.long_name, arg, name_len) == 0) return &e;
    return nullptr;
}

const option_entry* find_short(char c) {
    // Entries without a short form hold '\0', which is never looked up because parse_short stops
    // at the end of the argument.
    for (const option_entry& e : OPTIONS)
        if (e.short_name == c) return &e;
    return nullptr;
}

// Checks `value` for the option `e`, as typed `name`, then applies it.
// The status that ends the parse, or QD_CLI_RUN to go on.
qd_cli_parse_status apply(parser* p, const option_entry* e, const char* name, const char* value) {
    // Must come before the handler call at the end, since these entries have a null handler.
    if (e->ends_with != QD_CLI_RUN) return e->ends_with;
    int count = 0;
    switch (e->value) {
        case NO_VALUE: break;
        case COUNT_VALUE:
            // The comma discards the false from fail and returns the status instead, so recording
            // the error and ending the parse are one statement.
            if (!value) return fail(p, "option %s needs a number", name), QD_CLI_USAGE_ERROR;
            if (!qd_cli_parse_count(value, &count))
                return fail(p, "%s is not a count from 0 to 2147483647", value), QD_CLI_USAGE_ERROR;
            break;
        case FILE_VALUE:
            // Refuses an empty name too, as in "--html=", whereas an empty pattern is let through
            // below.
            if (!value || !*value) return fail(p, "option %s needs a file name", name), QD_CLI_USAGE_ERROR;
            break;
        case WORD_VALUE:
            if (!value) return fail(p, "option %s needs a value", name), QD_CLI_USAGE_ERROR;
            break;
        case PATTERN_VALUE:
            if (!value) return fail(p, "option %s needs a pattern", name), QD_CLI_USAGE_ERROR;
            break;
    }
    return e->apply(p, value, count) ? QD_CLI_RUN : QD_CLI_USAGE_ERROR;
}

// "--name", "--name=value" or "--name value".
qd_cli_parse_status parse_long(parser* p, int argc, char** argv, int* i) {
    const char* arg = argv[*i];
    const char* eq = strchr(arg, '=');
    size_t name_len = eq ? static_cast<size_t>(eq - arg) : strlen(arg);
    const option_entry* e = find_long(arg, name_len);
    if (!e) return fail(p, "unknown option %s", arg), QD_CLI_USAGE_ERROR;
    if (e->value == NO_VALUE) {
        // The sign alone is enough to refuse, so "--json=" fails although nothing follows it.
        if (eq) return fail(p, "option %s takes no value", e->long_name), QD_CLI_USAGE_ERROR;
        return apply(p, e, e->long_name, nullptr);
    }
    // Text after the sign is used even when empty. Otherwise the next argument is taken whatever
    // it looks like, so "--exclude --json" makes "--json" the pattern. Advancing the caller's
    // index keeps the main loop from reading it again.
    const char* value = eq ? eq + 1 : (*i + 1 < argc ? argv[++*i] : nullptr);
    return apply(p, e, e->long_name, value);
}

// A cluster of short options such as "-L" or "-Ld3": an option that takes a
// value takes the rest of the cluster, or else the next argument.
qd_cli_parse_status parse_short(parser* p, int argc, char** argv, int* i) {
    const char* arg = argv[*i];
    for (const char* c = arg + 1; *c; c++) {
        const option_entry* e = find_short(*c);
        // Errors name the single option in short form, not the whole cluster it was typed in.
        char name[3] = {'-', *c, '\0'};
        if (!e) return fail(p, "unknown option %s", name), QD_CLI_USAGE_ERROR;
        if (e->value == NO_VALUE) {
            qd_cli_parse_status status = apply(p, e, name, nullptr);
            if (status != QD_CLI_RUN) return status;
            continue;
        }
        // In "-Ld3", L is applied first and d then takes "3"; in "-Ld 3" nothing follows d, so the
        // next argument is used. An equals sign is not special here: "-d=3" passes "=3", which is
        // not a count.
        const char* value = c[1] ? c + 1 : (*i + 1 < argc ? argv[++*i] : nullptr);
        return apply(p, e, name, value);
    }
    return QD_CLI_RUN;
}

// The rules between options, once all are read.
void check_combination(parser* p) {
    qd_cli_options* o = p->options;
    // Has to run before the default path is filled in below, because a null path is what shows
    // that no PATH was given.
    if (o->path && o->import_count > 0) fail(p, "give either PATH or -f FILE, not both (%s)", o->path);
    if (o->compare_old && o->import_count > 1) fail_plain(p, "--compare takes one new scan: at most one -f");
    // An export holds what its scan read: options that steer a scan would be
    // ignored without a word.
    bool steers_scan =
        o->read_depth != 0 || o->follow_symlinks || o->one_file_system || o->exclude_caches || o->excludes;
    if (o->import_count > 0 && steers_scan)
        fail_plain(p, "--read-depth, -L, -x and the --exclude options apply to a scan, not to -f");
    // Waiting until all options are read lets --changes stand before --compare on the command
    // line.
    for (int i = 0; i < o->action_count; i++)
        if (o->actions[i].kind == QD_CLI_CHANGES && !o->compare_old) fail_plain(p, "--changes needs --compare OLD");
    // With -f the path becomes "." as well, so a non-null path after the parse does not prove that
    // PATH was given.
    if (!o->path) o->path = ".";
    if (!*o->path) fail_plain(p, "PATH is empty");
}

}  // namespace

// Public so that callers can add reports of their own after the parse under the same limit. The
// record keeps the file pointer, not a copy of the name.
bool qd_cli_options_add_action(qd_cli_options* options, qd_cli_action action) {
    if (options->action_count == QD_CLI_MAX_ACTIONS) return false;
    options->actions[options->action_count++] = action;
    return true;
}

qd_cli_parse_status qd_cli_parse(int argc, char** argv, qd_cli_options* out, char** message) {
    *out = {};
    // Zeroing would mean "print no levels below PATH", so the no-limit value has to be set
    // afterwards.
    out->print_depth = -1;
    *message = nullptr;
    parser p = {out, nullptr, false};
    bool options_done = false;
    qd_cli_parse_status status = QD_CLI_RUN;
    // Stops at the first status other than QD_CLI_RUN, so whichever comes first decides: "--help
    // --bad" gives the help, "--bad --help" an error. The readers may move the index past a value
    // they used.
    for (int i = 1; i < argc && status == QD_CLI_RUN; i++) {
        const char* arg = argv[i];
        // Tested before the prefix check below, which would also match it. Afterwards every
        // argument is a path, so a name that begins with a dash can be given.
        if (!options_done && strcmp(arg, "--") == 0) {
            options_done = true;
        } else if (!options_done && strncmp(arg, "--", 2) == 0) {
            status = parse_long(&p, argc, argv, &i);
        } else if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            status = parse_short(&p, argc, argv, &i);
        } else if (out->path) {
            fail(&p, "more than one PATH given (%s)", arg);
            status = QD_CLI_USAGE_ERROR;
        } else {
            out->path = arg;
        }
    }
    // Skipped after --help and --version, so these work beside options that would otherwise
    // conflict.
    if (status == QD_CLI_RUN) {
        check_combination(&p);
        if (p.failed) status = QD_CLI_USAGE_ERROR;
    }
    if (status == QD_CLI_USAGE_ERROR)
        *message = p.message;
    else
        free(p.message);
    return status;
}

// Also needed after a usage error, since a pattern may have been read before it. The pointer is
// cleared so that no freed list stays in the record.
void qd_cli_options_free(qd_cli_options* options) {
    qd_exclude_free(options->excludes);
    options->excludes = nullptr;
}

bool qd_cli_colour_on(const qd_cli_options* options, const char* no_color, bool terminal) {
    // The explicit choices come first, so "always" wins over both NO_COLOR and output that is not
    // a terminal.
    if (options->colour == QD_CLI_COLOUR_ALWAYS) return true;
    if (options->colour == QD_CLI_COLOUR_NEVER) return false;
    return terminal && !no_color;
}

bool qd_cli_parse_count(const char* text, int* value) {
    if (!text || !*text) return false;
    long long v = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so the value before a multiplication is at most 2147483647 and
        // the product fits a long long however long the text is. "2147483648" passes nine digits
        // as 214748364 and fails on the tenth.
        if (v > INT_MAX) return false;
    }
    *value = static_cast<int>(v);
    return true;
}
