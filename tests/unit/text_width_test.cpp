// Display widths and fitting of names: every kind of character a name holds,
// and the bytes a terminal must never receive.
#include "text/text_width.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string fit(const std::string& text, int32_t cols, int32_t where = QD_FIT_END, int32_t* used = nullptr) {
    char out[1024];
    int32_t u = qd_text_fit(text.data(), text.size(), cols, where, out, sizeof out, nullptr);
    if (used) *used = u;
    return out;
}

int64_t width(const std::string& text) { return qd_text_width(text.data(), text.size()); }

TEST(TextWidth, ColumnsOfEachKind) {
    struct {
        const char* what;
        std::string text;
        int64_t cols;
    } cases[] = {
        {"ascii", "hello", 5},
        {"latin-1 accented", "Bj\xC3\xB6rk", 5},
        {"combining acute", "e\xCC\x81", 1},
        {"cjk", "\xE6\x97\xA5\xE6\x9C\xAC", 4},
        {"emoji", "\xF0\x9F\x98\x80", 2},
        {"folder icon", "\xF0\x9F\x93\x81", 2},
        {"invalid byte",
         "a\xFF"
         "b",
         3},
        {"truncated sequence", "\xE6\x97", 2},
        {"overlong slash", "\xC0\xAF", 2},
        {"surrogate", "\xED\xA0\x80", 3},
        {"raw C1 CSI", "\x9B", 1},
        {"encoded C1", "\xC2\x9B", 1},
        {"control", "\x1B[2J", 4},
        {"right-to-left override", "\xE2\x80\xAE", 1},
        {"empty", "", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(width(c.text), c.cols) << c.what;
}

// Whatever a terminal would act on is drawn as one "?" per character (per
// byte where the bytes form no character).
TEST(TextWidth, UnsafeCharactersAreQuestionMarks) {
    struct {
        std::string text, drawn;
    } cases[] = {
        {"a\x1B[2Jb", "a?[2Jb"},
        {"\x7F\x01\t\n", "????"},
        {"\x9B"
         "31m",
         "?31m"},
        {"\xC2\x85\xC2\x9B", "??"},
        {"x\xE2\x80\xAEgnp.exe", "x?gnp.exe"},
        {"\xE2\x81\xA6i\xE2\x81\xA9", "?i?"},
        {"\xE2\x80\xA8", "?"},
        {"\xFF\xFE", "??"},
        {"\xE6\x97", "??"},
        {"\xC3\xA9\xC2\xA0", "\xC3\xA9\xC2\xA0"},  // é and a no-break space are fine
    };
    for (const auto& c : cases) EXPECT_EQ(fit(c.text, 100), c.drawn) << c.text;
}

TEST(TextWidth, FittingCutsByColumns) {
    const std::string cjk = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // 3 wide characters, 6 columns
    const std::string ell = "\xE2\x80\xA6";
    struct {
        std::string text;
        int32_t cols, where;
        std::string out;
        int32_t used;
    } cases[] = {
        {"abcdef", 6, QD_FIT_END, "abcdef", 6},
        {"abcdef", 5, QD_FIT_END, "abcd" + ell, 5},
        {"abcdef", 5, QD_FIT_START, ell + "cdef", 5},
        {"abcdef", 1, QD_FIT_END, ell, 1},
        {"abcdef", 0, QD_FIT_END, "", 0},
        {cjk, 6, QD_FIT_END, cjk, 6},
        {cjk, 5, QD_FIT_END, cjk.substr(0, 6) + ell, 5},
        {cjk, 4, QD_FIT_END, cjk.substr(0, 3) + ell, 3},  // a wide character does not fit in one column
        {cjk, 4, QD_FIT_START, ell + cjk.substr(6), 3},
        {"e\xCC\x81"
         "abc",
         2, QD_FIT_END, "e\xCC\x81" + ell, 2},  // the mark stays with its letter
        {"abc"
         "e\xCC\x81",
         2, QD_FIT_START, ell + "e\xCC\x81", 2},
        {"/very/long/path/name", 10, QD_FIT_START, ell + "path/name", 10},
    };
    for (const auto& c : cases) {
        int32_t used = -1;
        EXPECT_EQ(fit(c.text, c.cols, c.where, &used), c.out) << c.text << " in " << c.cols;
        EXPECT_EQ(used, c.used) << c.text << " in " << c.cols;
    }
}

// The output buffer bounds the bytes written, never overrun.
TEST(TextWidth, SmallBuffers) {
    char out[4];
    size_t bytes = 99;
    qd_text_fit("abcdef", 6, 10, QD_FIT_END, out, sizeof out, &bytes);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(bytes, 3u);
    qd_text_fit("\xE6\x97\xA5\xE6\x9C\xAC", 6, 10, QD_FIT_END, out, sizeof out, &bytes);
    EXPECT_STREQ(out, "\xE6\x97\xA5");
}

}  // namespace
