// Showing bytes safely: the shell-escape quoting of the GNU tools.
#include "text/safe_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string quoted(const std::string& text, int style) {
    char* s = qd_safe_text_dup(text.c_str(), style);
    EXPECT_NE(s, nullptr);
    std::string r = s ? s : "";
    free(s);
    return r;
}

}  // namespace

// The expected forms are those of `ls --quoting-style=shell-escape` in a
// UTF-8 locale.
TEST(SafeText, QuotesAsTheShellEscapeStyleDoes) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"plain", "plain"},
        {"a@b%c+d,e-f.g:h]i_j", "a@b%c+d,e-f.g:h]i_j"},
        {"a~b", "a~b"},
        {"a#b", "a#b"},
        {"{}", "{}"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},            // valid UTF-8 stays
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // beyond the basic plane too
        {"with space", "'with space'"},
        {"\xc3\xa9 \xc3\xbc", "'\xc3\xa9 \xc3\xbc'"},
        {"a$b", "'a$b'"},
        {"~home", "'~home'"},
        {"#x", "'#x'"},
        {"{", "'{'"},
        {"x=y", "'x=y'"},
        {"semi;colon", "'semi;colon'"},
        {"*", "'*'"},
        {"a?b", "'a?b'"},
        {"back\\slash", "'back\\slash'"},
        {"q\"uote", "'q\"uote'"},
        {"it's", "\"it's\""},
        {"'", "\"'\""},
        {"both'$q", "'both'\\''$q'"},
        {"it's#1", "'it'\\''s#1'"},
        {"x\033]2;T\a", "'x'$'\\033'']2;T'$'\\a'"},
        {"a\nb", "'a'$'\\n''b'"},
        {"tab\there", "'tab'$'\\t''here'"},
        {"\033x", "''$'\\033''x'"},
        {"x\033", "'x'$'\\033'"},
        {"\x7f", "''$'\\177'"},
        {"bad\xff", "'bad'$'\\377'"},
        {"\xc3", "''$'\\303'"},                    // a sequence cut short
        {"\xc2\x85", "''$'\\302\\205'"},           // a C1 control
        {"\xe2\x80\xa8", "''$'\\342\\200\\250'"},  // the line separator
        {"\xed\xa0\x80", "''$'\\355\\240\\200'"},  // a surrogate is no character
        {"\xc0\xaf", "''$'\\300\\257'"},           // nor is an overlong form
        {"it's\x01", "'it'\\''s'$'\\001'"},
        {"", "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.text, QD_SAFE_TEXT_AS_NEEDED), c.shown) << c.text;
}

TEST(SafeText, AlwaysQuotesPlainTextToo) {
    EXPECT_EQ(quoted("plain", QD_SAFE_TEXT_ALWAYS), "'plain'");
    EXPECT_EQ(quoted("--x", QD_SAFE_TEXT_ALWAYS), "'--x'");
    EXPECT_EQ(quoted("it's", QD_SAFE_TEXT_ALWAYS), "\"it's\"");
    EXPECT_EQ(quoted("x\033", QD_SAFE_TEXT_ALWAYS), "'x'$'\\033'");
    EXPECT_EQ(quoted("", QD_SAFE_TEXT_ALWAYS), "''");
}

TEST(SafeText, CutsToTheRoomGivenAndCountsTheWhole) {
    const std::string text = "x\033]2;T";
    const std::string full = "'x'$'\\033'']2;T'";
    for (size_t size : {size_t{0}, size_t{1}, size_t{5}, full.size(), full.size() + 1, size_t{64}}) {
        char buf[64];
        memset(buf, '#', sizeof buf);
        size_t n = qd_safe_text_quote(text.data(), text.size(), QD_SAFE_TEXT_AS_NEEDED, buf, size);
        EXPECT_EQ(n, full.size());
        if (size == 0) {
            EXPECT_EQ(buf[0], '#');
        } else {
            EXPECT_EQ(std::string(buf), full.substr(0, size - 1)) << size;
        }
    }
    // Bytes after a NUL are bytes like any other when the length says so.
    char buf[32];
    qd_safe_text_quote("a\0b", 3, QD_SAFE_TEXT_AS_NEEDED, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), "'a'$'\\000''b'");
    EXPECT_EQ(quoted(std::string(), QD_SAFE_TEXT_AS_NEEDED), "''");
    char* null_text = qd_safe_text_dup(nullptr, QD_SAFE_TEXT_AS_NEEDED);
    EXPECT_STREQ(null_text, "''");
    free(null_text);
}
