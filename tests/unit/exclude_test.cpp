// Exclusion patterns and the cache-directory test.
#include "engine/exclude.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.hpp"

namespace {

struct ListDeleter {
    void operator()(qd_exclude_list* l) const { qd_exclude_free(l); }
};
using ListPtr = std::unique_ptr<qd_exclude_list, ListDeleter>;

ListPtr make_list(const std::vector<std::string>& patterns) {
    ListPtr list(qd_exclude_create());
    EXPECT_NE(list, nullptr);
    for (const std::string& p : patterns) EXPECT_TRUE(qd_exclude_add(list.get(), p.c_str()));
    return list;
}

struct MatchCase {
    const char* pattern;
    const char* path;  // below the root; the name is its last part
    bool excluded;
};

const char* name_of(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

}  // namespace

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
        const char* path = qd_exclude_needs_path(list.get()) ? c.path : nullptr;
        EXPECT_EQ(qd_exclude_match(list.get(), name_of(c.path), path), c.excluded)
            << "pattern '" << c.pattern << "' on '" << c.path << "'";
    }
}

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
    EXPECT_FALSE(qd_exclude_needs_path(nullptr));
    EXPECT_FALSE(qd_exclude_match(nullptr, "x", "x"));
    // One pattern that needs the path makes the list need it; the others still match by name.
    ListPtr mixed = make_list({"*.o", "a/b"});
    EXPECT_TRUE(qd_exclude_needs_path(mixed.get()));
    EXPECT_TRUE(qd_exclude_match(mixed.get(), "m.o", "d/m.o"));
    EXPECT_TRUE(qd_exclude_match(mixed.get(), "b", "a/b"));
    EXPECT_FALSE(qd_exclude_match(mixed.get(), "c", "a/c"));
}

TEST(Exclude, PatternFileHoldsOneALine) {
    qdt::TempDir dir;
    const std::string file = dir / "patterns";
    {
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("*.o  \n\n   \nbuild\r\n  lead\nlast", f);  // trailing blanks cut, blank lines none
        fclose(f);
    }
    ListPtr list(qd_exclude_create());
    ASSERT_EQ(qd_exclude_add_file(list.get(), file.c_str()), 0);
    EXPECT_TRUE(qd_exclude_match(list.get(), "x.o", "x.o"));
    EXPECT_TRUE(qd_exclude_match(list.get(), "build", "build"));
    EXPECT_TRUE(qd_exclude_match(list.get(), "  lead", "  lead"));  // leading blanks are kept
    EXPECT_FALSE(qd_exclude_match(list.get(), "lead", "lead"));
    EXPECT_TRUE(qd_exclude_match(list.get(), "last", "last"));
    EXPECT_FALSE(qd_exclude_match(list.get(), "x.o  ", "x.o  "));

    ListPtr other(qd_exclude_create());
    EXPECT_EQ(qd_exclude_add_file(other.get(), (dir / "missing").c_str()), ENOENT);
    EXPECT_EQ(qd_exclude_add_file(other.get(), dir.path().c_str()), EISDIR);
    EXPECT_FALSE(qd_exclude_match(other.get(), "x", "x"));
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
        if (!c.content.empty()) {
            FILE* f = fopen((dir / "CACHEDIR.TAG").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fwrite(c.content.data(), 1, c.content.size(), f);
            fclose(f);
        }
        int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(qd_exclude_cache_tag(fd), c.cache ? 1 : 0) << c.what;
        close(fd);
    }
    // A pipe of that name is not read (it would block), a link not followed.
    qdt::TempDir dir;
    ASSERT_EQ(mkfifo((dir / "CACHEDIR.TAG").c_str(), 0644), 0);
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(qd_exclude_cache_tag(fd), 0);
    close(fd);
    qdt::TempDir linked;
    linked.file("real/CACHEDIR.TAG", 0);
    {
        FILE* f = fopen((linked / "real/CACHEDIR.TAG").c_str(), "w");
        fputs(signature.c_str(), f);
        fclose(f);
    }
    linked.symlink("real/CACHEDIR.TAG", "CACHEDIR.TAG");
    fd = open(linked.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(qd_exclude_cache_tag(fd), 0);
    close(fd);
}
