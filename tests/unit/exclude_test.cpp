// Exclusion patterns and the cache-directory test.
#include "engine/exclude.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

// Lets a unique_ptr release a list through the library's own function. unique_ptr does not call
// its deleter for a null pointer.
struct ListDeleter {
    void operator()(qd_exclude_list* l) const { qd_exclude_free(l); }
};
using ListPtr = std::unique_ptr<qd_exclude_list, ListDeleter>;

// Builds a list of the given patterns in order and expects each one to be accepted. No root is
// set, so a test that needs one calls qd_exclude_set_root itself.
ListPtr make_list(const std::vector<std::string>& patterns) {
    ListPtr list(qd_exclude_create());
    EXPECT_NE(list, nullptr);
    // Callers often pass a temporary vector, so the list is matched against after these strings
    // are gone.
    for (const std::string& p : patterns) EXPECT_TRUE(qd_exclude_add(list.get(), p.c_str()));
    return list;
}

struct MatchCase {
    const char* pattern;
    const char* path;  // below the root; the name is its last part
    bool excluded;
};

// The part after the last slash, or the whole path if it has none. The result points into path and
// lives no longer than it does.
const char* name_of(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

// One pattern per list and no root set. A pattern is tried against the name and, if it needs one,
// the path. "a/b" fits x/a/b because it may begin after a slash, but not xa/b, where it would
// begin inside a name. "x*y" fits x1/zy, although the name alone, zy, does not begin with x.
TEST(Exclude, MatchesLikeDuExclude) {
    const MatchCase cases[] = {
        {"*.o", "main.o", true},
        {"*.o", "src/lib/main.o", true},
        {"*.o", "src/main.c", false},
        {"*.o", "obj.o/readme", false},  // a directory named so is excluded itself, not what lies in it
        {"build", "build", true},
        {"build", "a/b/build", true},
        {"build", "a/build2", false},
        {"build", "rebuild", false},
        {"a/b", "a/b", true},
        {"a/b", "x/a/b", true},  // any part after a "/"
        {"a/b", "xa/b", false},
        {"src/*.c", "src/main.c", true},
        {"src/*.c", "top/src/lib/main.c", true},  // "*" spans "/"
        {"x*y", "x1/zy", true},                   // so this matches across parts
        {"x*y", "x1/z", false},
        {"?", "a", true},
        {"?", "ab", false},
        {"[ab]c", "d/bc", true},
        {"*", "anything/at/all", true},
        {".*", "d/.hidden", true},  // a leading dot is no exception
        {"\\*", "*", true},         // quoted wildcard
        {"\\*", "x", false},
        {"", "x", false},
    };
    for (const MatchCase& c : cases) {
        ListPtr list = make_list({c.pattern});
        // Hands over the path only when the list asks for it, so a pattern wrongly reported as
        // name-only would fail its rows.
        const char* path = qd_exclude_needs_path(list.get()) ? c.path : nullptr;
        EXPECT_EQ(qd_exclude_match(list.get(), name_of(c.path), path, false), c.excluded)
            << "pattern '" << c.pattern << "' on '" << c.path << "'";
    }
}

// Patterns that name a path: "./x" and an absolute path under the root are
// anchored at the root; a trailing "/" matches directories only.
TEST(Exclude, PathsAndDirectoriesOnly) {
    qdt::TempDir root;
    root.mkdir("projects");
    // Absolute patterns are put together from this text, since the directory's name is known only
    // when the test runs.
    const std::string abs = root.path();
    const struct {
        std::string pattern;
        const char* path;
        bool is_dir, excluded;
    } cases[] = {
        {"./projects", "projects", true, true},
        {"./projects", "a/projects", true, false},  // anchored: only right below the root
        {".//projects/", "projects", true, true},
        {"././projects", "projects", false, true},
        {"./a/*.o", "a/x.o", false, true},
        {"./a/*.o", "b/a/x.o", false, false},
        {abs + "/projects", "projects", true, true},
        {abs + "//projects", "projects", true, true},
        {abs + "/projects", "x/projects", true, false},
        {abs + "/a/b", "a/b", false, true},
        {abs + "2/projects", "projects", true, false},  // another directory, not below the root
        {"/elsewhere/projects", "projects", true, false},
        {"node_modules/", "a/node_modules", true, true},
        {"node_modules/", "a/node_modules", false, false},  // a file of that name stays
        {"node_modules", "a/node_modules", false, true},
        {"a/b/", "x/a/b", true, true},
        {"a/b/", "x/a/b", false, false},
        {"*.d/", "y/z.d", true, true},
        {"*.d/", "y/z.d", false, false},
    };
    for (const auto& c : cases) {
        // Each row gets its own list, because setting the root changes how its patterns are read.
        ListPtr list = make_list({c.pattern});
        // Null beforehand, so it stays null unless the call reports a pattern that lies outside
        // the root.
        const char* outside = nullptr;
        // Returns how many patterns name a place outside the root, and points outside at the text
        // of one. With a single pattern per list that is 0 or 1.
        size_t n = qd_exclude_set_root(list.get(), abs.c_str(), &outside);
        EXPECT_EQ(qd_exclude_match(list.get(), name_of(c.path), c.path, c.is_dir), c.excluded)
            << "pattern '" << c.pattern << "' on '" << c.path << "'" << (c.is_dir ? " (directory)" : "");
        // rfind with position 0 tests for a prefix. The added slash matters: without it, abs +
        // "2/projects" would pass as lying below the root, though it only shares the first
        // letters.
        bool names_another = c.pattern[0] == '/' && c.pattern.rfind(abs + "/", 0) != 0;
        EXPECT_EQ(n, names_another ? 1u : 0u) << c.pattern;
        EXPECT_EQ(outside != nullptr, names_another) << c.pattern;
    }
    // The root may be given relative, and the pattern may spell it with its links resolved.
    ListPtr list = make_list({abs + "/projects", "/nowhere/x"});
    qdt::TempDir links;
    // Makes a second name for the root. The pattern keeps the directory's own path while the root
    // is given through the link.
    ASSERT_EQ(symlink(abs.c_str(), (links / "root").c_str()), 0);
    const char* outside = nullptr;
    // Only /nowhere/x is counted, so the other pattern was recognised as below the root despite
    // the different spelling.
    EXPECT_EQ(qd_exclude_set_root(list.get(), (links / "root").c_str(), &outside), 1u);
    EXPECT_STREQ(outside, "/nowhere/x");
    EXPECT_TRUE(qd_exclude_match(list.get(), "projects", "projects", true));
    // One pattern with a trailing slash is enough for the whole list; a leading "./" does not
    // count. The temporary list lives until the end of the statement, so get() stays valid during
    // the call.
    EXPECT_TRUE(qd_exclude_has_dir_only(make_list({"x", "y/"}).get()));
    EXPECT_FALSE(qd_exclude_has_dir_only(make_list({"x", "./y"}).get()));
}

// Leading stars before plain text need only the name, as in *.o and **~. A star further in can
// span a slash, so x*y needs the path; so do patterns with a slash, "?", brackets or a backslash.
TEST(Exclude, NameOnlyPatternsNeedNoPath) {
    const struct {
        const char* pattern;
        bool needs_path;
    } cases[] = {{"build", false}, {"*.o", false}, {"**~", false}, {"a/b", true},
                 {"x*y", true},    {"?", true},    {"[ab]", true}, {"\\*", true}};
    for (const auto& c : cases) {
        ListPtr list = make_list({c.pattern});
        EXPECT_EQ(qd_exclude_needs_path(list.get()), c.needs_path) << c.pattern;
    }
    // A null list stands for no exclusions: it asks for no path and matches nothing.
    EXPECT_FALSE(qd_exclude_needs_path(nullptr));
    EXPECT_FALSE(qd_exclude_match(nullptr, "x", "x", false));
    // One pattern that needs the path makes the list need it; the others still match by name.
    ListPtr mixed = make_list({"*.o", "a/b"});
    EXPECT_TRUE(qd_exclude_needs_path(mixed.get()));
    // *.o still decides by the name m.o, though the list as a whole now asks for paths.
    EXPECT_TRUE(qd_exclude_match(mixed.get(), "m.o", "d/m.o", false));
    EXPECT_TRUE(qd_exclude_match(mixed.get(), "b", "a/b", false));
    EXPECT_FALSE(qd_exclude_match(mixed.get(), "c", "a/c", false));
}

TEST(Exclude, PatternFileHoldsOneALine) {
    qdt::TempDir dir;
    const std::string file = dir / "patterns";
    {
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Six lines give four patterns: "*.o", "build", "  lead" and "last". The carriage return
        // after build goes with the trailing blanks, and the last line counts without a newline.
        fputs("*.o  \n\n   \nbuild\r\n  lead\nlast", f);  // trailing blanks cut, blank lines none
        // Closing writes the buffered text out; the file has to be complete before the list reads
        // it.
        fclose(f);
    }
    ListPtr list(qd_exclude_create());
    ASSERT_EQ(qd_exclude_add_file(list.get(), file.c_str()), 0);
    EXPECT_TRUE(qd_exclude_match(list.get(), "x.o", "x.o", false));
    EXPECT_TRUE(qd_exclude_match(list.get(), "build", "build", false));
    EXPECT_TRUE(qd_exclude_match(list.get(), "  lead", "  lead", false));  // leading blanks are kept
    EXPECT_FALSE(qd_exclude_match(list.get(), "lead", "lead", false));
    EXPECT_TRUE(qd_exclude_match(list.get(), "last", "last", false));
    // A name that ends in blanks would match if the blanks after *.o had been kept in the pattern.
    EXPECT_FALSE(qd_exclude_match(list.get(), "x.o  ", "x.o  ", false));

    ListPtr other(qd_exclude_create());
    // A failure comes back as an errno value, where 0 means the file was read.
    EXPECT_EQ(qd_exclude_add_file(other.get(), (dir / "missing").c_str()), ENOENT);
    EXPECT_EQ(qd_exclude_add_file(other.get(), dir.path().c_str()), EISDIR);
    // Neither failed read may leave a pattern behind in the list.
    EXPECT_FALSE(qd_exclude_match(other.get(), "x", "x", false));
}

TEST(Exclude, CacheDirectoryNeedsTheSignatureInARegularFile) {
    const std::string signature = "Signature: 8a477f597d28d172789f06886806bc55";
    const struct {
        const char* what;
        std::string content;  // empty: no tag at all
        bool cache;
    } cases[] = {
        {"tag", signature + "\n# This file is a cache directory tag.\n", true},
        {"bare", signature, true},
        {"short", signature.substr(0, 30), false},
        {"wrong", "Signature: 0000000000000000000000000000000\n", false},
        {"none", "", false},
    };
    for (const auto& c : cases) {
        qdt::TempDir dir;
        // A row with empty content creates no file, so it tests a missing tag and not an empty
        // one.
        if (!c.content.empty()) {
            FILE* f = fopen((dir / "CACHEDIR.TAG").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fwrite(c.content.data(), 1, c.content.size(), f);
            fclose(f);
        }
        // The tag is looked up through a descriptor of the directory, not a path. The test opened
        // it and closes it after the call.
        int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(qd_exclude_cache_tag(fd), c.cache ? 1 : 0) << c.what;
        close(fd);
    }
    // A pipe of that name is not read (it would block), a link not followed.
    qdt::TempDir dir;
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a wrong
    // check would hang the test instead of failing it.
    ASSERT_EQ(mkfifo((dir / "CACHEDIR.TAG").c_str(), 0644), 0);
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(qd_exclude_cache_tag(fd), 0);
    close(fd);
    qdt::TempDir linked;
    // fopen does not create directories, so real/ has to exist before the signature is written
    // below.
    linked.file("real/CACHEDIR.TAG", 0);
    {
        FILE* f = fopen((linked / "real/CACHEDIR.TAG").c_str(), "w");
        fputs(signature.c_str(), f);
        fclose(f);
    }
    // The link leads to a tag with the right signature, so the 0 expected below can come only from
    // the link being refused.
    linked.symlink("real/CACHEDIR.TAG", "CACHEDIR.TAG");
    fd = open(linked.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(qd_exclude_cache_tag(fd), 0);
    close(fd);
}

// A pattern given back as text and added again matches as the original
// does, on every path of a small table, before and after the root is set.
TEST(Exclude, PatternTextAddedAgainMatchesTheSame) {
    qdt::TempDir root;
    const std::string abs = root.path();
    // A mix of forms: plain names, anchored and doubled prefixes, directory-only patterns,
    // wildcards, a bare "./", and absolute paths inside and outside the root.
    const std::vector<std::string> patterns = {"a",    "./a",   "././/b/",     "dir/",     "*.txt",  "./", "../x",
                                               "a/b/", "/x/y/", abs + "/sub/", abs + "/f", "./.hid", "?",  "**/c"};
    const struct {
        const char* path;
        bool is_dir;
    } paths[] = {{"a", false},    {"a", true},      {"x/a", false},   {"b", true},   {"b", false},
                 {"q/dir", true}, {"q/dir", false}, {"t.txt", false}, {"sub", true}, {"f", false},
                 {".hid", false}, {"x/a/b", true},  {"c", false},     {"p/c", true}, {"x/y", true}};
    // The first pass leaves the root unset; the second sets it on both lists after the text has
    // been taken, so the text itself always comes from an unrooted list.
    for (bool rooted : {false, true}) {
        for (const std::string& p : patterns) {
            ListPtr original = make_list({p});
            ASSERT_EQ(qd_exclude_count(original.get()), 1u);
            char* text = qd_exclude_pattern_text(original.get(), 0);
            ASSERT_NE(text, nullptr) << p;
            ListPtr again = make_list({text});
            char* text_again = qd_exclude_pattern_text(again.get(), 0);
            // Compared with the first text and not with p, since the text may be spelled
            // differently from the pattern it came from. What must hold is that a second trip
            // changes nothing more.
            EXPECT_STREQ(text_again, text) << p;
            free(text_again);
            // The text belongs to the caller. It is freed before the matching below, so the second
            // list must not depend on it.
            free(text);
            if (rooted) {
                // Both lists must count the same number of patterns outside the root. The null
                // says that the text of such a pattern is not wanted.
                EXPECT_EQ(qd_exclude_set_root(original.get(), abs.c_str(), nullptr),
                          qd_exclude_set_root(again.get(), abs.c_str(), nullptr))
                    << p;
            }
            // The original list is the yardstick here, not a table of right answers; those are
            // checked by the tests above. Names are tried both as file and as directory, so a lost
            // trailing slash would show: "dir/" has to go on telling the two q/dir rows apart.
            for (const auto& c : paths)
                EXPECT_EQ(qd_exclude_match(again.get(), name_of(c.path), c.path, c.is_dir),
                          qd_exclude_match(original.get(), name_of(c.path), c.path, c.is_dir))
                    << "'" << p << "' on '" << c.path << "'" << (c.is_dir ? " (directory)" : "")
                    << (rooted ? " below the root" : "");
        }
    }
    EXPECT_EQ(qd_exclude_pattern_text(nullptr, 0), nullptr);
    // Index 1 is one past the only pattern, and past the end gives null just as a null list does.
    EXPECT_EQ(qd_exclude_pattern_text(make_list({"a"}).get(), 1), nullptr);
    EXPECT_EQ(qd_exclude_count(nullptr), 0u);
}
