// The program's option table: what each form of each option sets, the
// sentence of every usage error, and that the first error is the one told.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/exclude.hpp"
#include "engine/usage.hpp"
#include "options.hpp"

namespace {

// One parse of `args` (after the program's name). The options point into
// the arguments, which live as long as this record.
struct Parsed {
    std::vector<std::string> args;
    // These pointers aim into the strings of args, so args must not change once they are taken.
    std::vector<char*> argv;
    qd_cli_parse_status status;
    std::string message;
    qd_cli_options options;

    // Builds the argument vector a main() would receive, parses it at once and keeps status,
    // message and options for the test to inspect. Each table row gets a fresh parse this way,
    // with nothing carried over from the row before.
    explicit Parsed(std::vector<std::string> a) : args(std::move(a)) {
        // The name goes in before any pointer is taken: inserting at the front moves the other
        // strings, and a short string keeps its characters inside the object, so earlier pointers
        // would be left dangling.
        args.insert(args.begin(), "quindaro-disk");
        for (std::string& arg : args) argv.push_back(arg.data());
        // argv ends with a null pointer, as in a real main(); args.size() is passed as the count,
        // so the null is not counted.
        argv.push_back(nullptr);
        char* text = nullptr;
        status = qd_cli_parse(static_cast<int>(args.size()), argv.data(), &options, &text);
        // A null text becomes the empty string, so tests can print or compare the message whatever
        // the status. It is a copy, which lets the next line free the original.
        message = text ? text : "";
        free(text);
    }
    // Runs after usage errors, help and version too, so every outcome of the parse has to leave
    // options in a state that can be freed.
    ~Parsed() { qd_cli_options_free(&options); }
    // A copy would hold pointers into the other record's strings, and both destructors would free
    // the same options.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

// Each row lists the whole expected result, defaults included, so an option that also touched a
// neighbouring field would fail its row. A print depth of -1 means none was given, which keeps it
// apart from the 0 of -d0. In -Lxd2 the letters L and x are switches and d takes the rest, giving
// follow, one_fs and depth 2.
TEST(CliOptions, EveryFormSetsTheSameField) {
    const struct {
        std::vector<std::string> args;
        int print_depth, read_depth;
        bool follow, one_fs, caches, read_only;
        int32_t measure;
    } cases[] = {
        {{}, -1, 0, false, false, false, false, QD_MEASURE_DISK},
        {{"-d", "3"}, 3, 0, false, false, false, false, QD_MEASURE_DISK},
        {{"-d3"}, 3, 0, false, false, false, false, QD_MEASURE_DISK},
        {{"-d0"}, 0, 0, false, false, false, false, QD_MEASURE_DISK},
        {{"--max-depth", "4"}, 4, 0, false, false, false, false, QD_MEASURE_DISK},
        {{"--max-depth=5"}, 5, 0, false, false, false, false, QD_MEASURE_DISK},
        {{"--read-depth", "2"}, -1, 2, false, false, false, false, QD_MEASURE_DISK},
        {{"--read-depth=6", "-d1"}, 1, 6, false, false, false, false, QD_MEASURE_DISK},
        {{"-Lxd2"}, 2, 0, true, true, false, false, QD_MEASURE_DISK},
        {{"--follow-symlinks", "--one-file-system"}, -1, 0, true, true, false, false, QD_MEASURE_DISK},
        {{"--exclude-caches", "--read-only"}, -1, 0, false, false, true, true, QD_MEASURE_DISK},
        {{"--apparent-size"}, -1, 0, false, false, false, false, QD_MEASURE_APPARENT},
    };
    for (const auto& c : cases) {
        Parsed p(c.args);
        // The first row has no arguments, so args[0] may be read only after the empty check.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        ASSERT_EQ(p.status, QD_CLI_RUN) << p.message;
        EXPECT_EQ(p.options.print_depth, c.print_depth);
        EXPECT_EQ(p.options.read_depth, c.read_depth);
        EXPECT_EQ(p.options.follow_symlinks, c.follow);
        EXPECT_EQ(p.options.one_file_system, c.one_fs);
        EXPECT_EQ(p.options.exclude_caches, c.caches);
        EXPECT_EQ(p.options.read_only, c.read_only);
        EXPECT_EQ(p.options.measure, c.measure);
    }
    // The printed depth is not a scan's: it goes with -f too.
    Parsed imported({"-f", "x.json", "-d", "1"});
    // --read-depth beside -f is refused instead, as a row of the usage error table shows.
    EXPECT_EQ(imported.status, QD_CLI_RUN) << imported.message;
}

// Seven of the options are reports and become actions in the order given. --compare adds no
// action; it is here because --changes is a usage error without it.
TEST(CliOptions, ReportsKeepTheirOrderAndValues) {
    Parsed p({"--summary", "--top=7", "--json", "--export-ncdu", "out.ncdu", "--extensions", "--html=-", "--compare",
              "old", "--changes", "2"});
    ASSERT_EQ(p.status, QD_CLI_RUN) << p.message;
    const qd_cli_action_kind kinds[] = {QD_CLI_SUMMARY,    QD_CLI_TOP,  QD_CLI_JSON,   QD_CLI_NCDU,
                                        QD_CLI_EXTENSIONS, QD_CLI_HTML, QD_CLI_CHANGES};
    // Fatal on a mismatch, so the checks below do not read actions that were never filled in.
    ASSERT_EQ(p.options.action_count, 7);
    for (int i = 0; i < 7; i++) EXPECT_EQ(p.options.actions[i].kind, kinds[i]) << i;
    EXPECT_EQ(p.options.actions[1].count, 7);
    EXPECT_STREQ(p.options.actions[3].file, "out.ncdu");
    // The parse hands "-" on as it was written.
    EXPECT_STREQ(p.options.actions[5].file, "-");
    EXPECT_EQ(p.options.actions[6].count, 2);
}

TEST(CliOptions, PathImportsAndPatterns) {
    Parsed none({});
    EXPECT_STREQ(none.options.path, ".");
    // After "--" an argument with a leading dash is taken as PATH and not as an option.
    Parsed dashed({"--", "-dir-with-dash"});
    EXPECT_STREQ(dashed.options.path, "-dir-with-dash");
    // The separate and the attached form of -f add to the same list, in the order given.
    Parsed files({"-f", "a.json", "-fb.json"});
    ASSERT_EQ(files.status, QD_CLI_RUN) << files.message;
    ASSERT_EQ(files.options.import_count, 2);
    EXPECT_STREQ(files.options.imports[1], "b.json");
    // Patterns land in the list the scan reads; the empty one is a pattern too.
    Parsed p({"--exclude", "*.o", "--exclude=", "some/dir"});
    ASSERT_EQ(p.status, QD_CLI_RUN) << p.message;
    EXPECT_STREQ(p.options.path, "some/dir");
    ASSERT_NE(p.options.excludes, nullptr);
    EXPECT_TRUE(qd_exclude_match(p.options.excludes, "x.o", "x.o", false));
    // Both patterns have to miss: *.o does not fit x.c, and the empty pattern does not exclude
    // everything.
    EXPECT_FALSE(qd_exclude_match(p.options.excludes, "x.c", "x.c", false));
}

// Arguments are judged from left to right. In -Lh the L is taken, then h ends the parse before
// --bogus is reached; with --bogus first, the error wins and --help is not reached.
TEST(CliOptions, HelpAndVersionEndTheParse) {
    EXPECT_EQ(Parsed({"--help"}).status, QD_CLI_HELP);
    EXPECT_EQ(Parsed({"-Lh", "--bogus"}).status, QD_CLI_HELP);
    EXPECT_EQ(Parsed({"--version", "--bogus"}).status, QD_CLI_VERSION);
    EXPECT_EQ(Parsed({"--bogus", "--help"}).status, QD_CLI_USAGE_ERROR);
}

// --color and NO_COLOR: the option wins; auto means a terminal without
// NO_COLOR (set to anything, the empty text too).
TEST(CliOptions, ColourAndUnits) {
    const struct {
        std::vector<std::string> args;
        // Null stands for an unset variable and "" for one set to nothing. The value is handed to
        // qd_cli_colour_on as an argument, so these rows do not depend on the environment the
        // tests run in.
        const char* no_color;
        bool terminal, colour;
    } cases[] = {
        {{}, nullptr, true, true},
        {{}, nullptr, false, false},
        {{}, "1", true, false},
        {{}, "", true, false},
        {{"--color=auto"}, nullptr, true, true},
        {{"--color", "never"}, nullptr, true, false},
        {{"--color=always"}, "1", false, true},
        {{"--color=never", "--color=auto"}, "1", true, false},
    };
    for (const auto& c : cases) {
        Parsed p(c.args);
        ASSERT_EQ(p.status, QD_CLI_RUN) << p.message;
        EXPECT_EQ(qd_cli_colour_on(&p.options, c.no_color, c.terminal), c.colour)
            << (c.args.empty() ? "" : c.args.back()) << " " << (c.no_color ? c.no_color : "unset") << " " << c.terminal;
        EXPECT_FALSE(p.options.si);
    }
    Parsed si({"--si"});
    ASSERT_EQ(si.status, QD_CLI_RUN);
    EXPECT_TRUE(si.options.si);
}

// The sentences are compared whole, so a change of wording has to be made here too. An unknown
// letter in a cluster is named alone (-Lq gives '-q'), an unknown long option with its value
// (--bogus=1), and a known switch given a value without it (--json). Counts end at 2147483647, the
// largest signed 32-bit number, so 99999999999 is refused and not cut down.
TEST(CliOptions, EveryUsageErrorHasItsSentence) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--bogus=1"}, "unknown option '--bogus=1'"},
        {{"-Lq"}, "unknown option '-q'"},
        {{"--json=yes"}, "option '--json' takes no value"},
        {{"--top"}, "option '--top' needs a number"},
        {{"-d"}, "option '-d' needs a number"},
        {{"--top", "x"}, "'x' is not a count from 0 to 2147483647"},
        {{"--max-depth=-1"}, "'-1' is not a count from 0 to 2147483647"},
        {{"--top", "99999999999"}, "'99999999999' is not a count from 0 to 2147483647"},
        {{"--export-ncdu"}, "option '--export-ncdu' needs a file name"},
        {{"--html="}, "option '--html' needs a file name"},
        {{"-f"}, "option '-f' needs a file name"},
        {{"--exclude"}, "option '--exclude' needs a pattern"},
        {{"--color"}, "option '--color' needs a value"},
        {{"--color=sometimes"}, "--color takes auto, always or never, not 'sometimes'"},
        {{"--si=yes"}, "option '--si' takes no value"},
        {{"a", "b"}, "more than one PATH given ('b')"},
        {{"a", "-f", "x"}, "give either PATH or -f FILE, not both ('a')"},
        {{"-f", "x", "--read-depth", "1"}, "--read-depth, -L, -x and the --exclude options apply to a scan, not to -f"},
        {{"--read-depth"}, "option '--read-depth' needs a number"},
        {{"--changes", "3"}, "--changes needs --compare OLD"},
        {{"--compare", "o", "-f", "a", "-f", "b"}, "--compare takes one new scan: at most one -f"},
        {{""}, "PATH is empty"},
        {{"--top", "x", "--bogus"}, "'x' is not a count from 0 to 2147483647"},  // the first error is told
        {{"--exclude-from", "/nonexistent/patterns"},
         "cannot read patterns from /nonexistent/patterns: No such file or directory"},
    };
    for (const auto& c : cases) {
        Parsed p(c.args);
        // Every row has at least one argument, so args[0] exists. The check is not fatal, so one
        // wrong sentence does not hide the rows after it.
        EXPECT_EQ(p.status, QD_CLI_USAGE_ERROR) << c.args[0];
        EXPECT_EQ(p.message, c.message) << c.args[0];
    }
}

TEST(CliOptions, TooManyReportsOrFiles) {
    // One report more than the limit. The expected sentences spell the limits out as numbers, so
    // changing either constant means changing the text here.
    std::vector<std::string> args(QD_CLI_MAX_ACTIONS + 1, "--json");
    EXPECT_EQ(Parsed(args).message, "too many reports (at most 64)");
    std::vector<std::string> files;
    // The <= makes this one file more than the limit; the attached form keeps each file to a
    // single argument.
    for (int i = 0; i <= QD_CLI_MAX_IMPORTS; i++) files.push_back("-fx");
    EXPECT_EQ(Parsed(files).message, "too many files to read (at most 256)");
}

}  // namespace
