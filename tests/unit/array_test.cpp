// The growable array: growth holds what is asked, a failure changes nothing,
// and the byte-buffer reader gives a whole file or nothing.
#include "engine/array.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

TEST(Array, GrowsToHoldWhatIsNeededAndKeepsItems) {
    uint64_t* items = nullptr;
    uint64_t count = 0, cap = 0;
    for (uint64_t i = 0; i < 1000; i++) ASSERT_TRUE(qd_array_push(&items, &count, &cap, i));
    EXPECT_EQ(count, 1000u);
    EXPECT_GE(cap, 1000u);
    for (uint64_t i = 0; i < 1000; i++) ASSERT_EQ(items[i], i);
    uint64_t* before = items;
    ASSERT_TRUE(qd_array_grow(&items, &cap, cap));  // room already there: nothing moves
    EXPECT_EQ(items, before);
    free(items);
}

// A size that would overflow fails and leaves the array and its capacity as
// they were, still usable.
TEST(Array, OverflowFailsAndChangesNothing) {
    struct case_t {
        uint64_t need;
        size_t size;
    };
    const case_t cases[] = {{UINT64_MAX, 8}, {uint64_t{1} << 62, 8}, {uint64_t{1} << 63, 1}, {1000, SIZE_MAX / 8}};
    for (const case_t& c : cases) {
        void* items = nullptr;
        uint64_t cap = 0;
        ASSERT_TRUE(qd_array_reserve(&items, &cap, 3, 8));
        memcpy(items, "abcdefg", 8);
        void* before = items;
        uint64_t cap_before = cap;
        EXPECT_FALSE(qd_array_reserve(&items, &cap, c.need, c.size)) << c.need;
        EXPECT_EQ(items, before);
        EXPECT_EQ(cap, cap_before);
        EXPECT_STREQ(static_cast<char*>(items), "abcdefg");
        free(items);
    }
}

TEST(Array, ZeroedGrowthClearsOnlyNewItems) {
    int* items = nullptr;
    uint64_t cap = 0;
    ASSERT_TRUE(qd_array_grow_zeroed(&items, &cap, 4, 4));
    for (uint64_t i = 0; i < cap; i++) EXPECT_EQ(items[i], 0);
    items[1] = 7;
    uint64_t old = cap;
    ASSERT_TRUE(qd_array_grow_zeroed(&items, &cap, old + 1, 4));
    EXPECT_EQ(items[1], 7);
    for (uint64_t i = old; i < cap; i++) EXPECT_EQ(items[i], 0);
    free(items);
}

TEST(Array, ShrinkKeepsItemsAndZeroFrees) {
    void* items = nullptr;
    uint64_t cap = 0;
    ASSERT_TRUE(qd_array_reserve(&items, &cap, 100, 1));
    memcpy(items, "kept", 5);
    qd_array_shrink(&items, &cap, 5, 1);
    EXPECT_EQ(cap, 5u);
    EXPECT_STREQ(static_cast<char*>(items), "kept");
    qd_array_shrink(&items, &cap, 0, 1);
    EXPECT_EQ(items, nullptr);
    EXPECT_EQ(cap, 0u);
}

namespace {

// The text read back from a pipe that was given `text`, or "<null>" with errno.
std::string read_back(const std::string& text, uint64_t limit, int* err) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    uint64_t len = 12345;
    errno = 0;
    char* got = qd_bytes_read_fd(fds[0], limit, &len);
    *err = errno;
    close(fds[0]);
    if (!got) return "<null>";
    std::string out(got, len);
    EXPECT_EQ(got[len], '\0');
    free(got);
    return out;
}

}  // namespace

TEST(Array, ReadFdGivesTheWholeTextOrNothing) {
    int err = 0;
    EXPECT_EQ(read_back("", 10, &err), "");
    EXPECT_EQ(read_back("exactly10!", 10, &err), "exactly10!");
    EXPECT_EQ(read_back("eleven byte", 10, &err), "<null>");
    EXPECT_EQ(err, EFBIG);
    std::string big(60000, 'x');
    big[30000] = '\0';  // bytes, not a C string
    EXPECT_EQ(read_back(big, 1 << 20, &err), big);
}

TEST(Array, ReadFdReportsAReadError) {
    uint64_t len = 0;
    errno = 0;
    EXPECT_EQ(qd_bytes_read_fd(-1, 10, &len), nullptr);
    EXPECT_EQ(errno, EBADF);
}
