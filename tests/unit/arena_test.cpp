// The chunked arena: aligned sizes, chunk growth, string positions and their
// 4 GiB limit.
#include "engine/arena.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct ArenaDeleter {
    void operator()(qd_arena* a) const { qd_arena_destroy(a); }
};
using ArenaPtr = std::unique_ptr<qd_arena, ArenaDeleter>;

ArenaPtr make_arena(uint64_t chunk_size) {
    ArenaPtr a(qd_arena_create(chunk_size));
    EXPECT_NE(a, nullptr);
    return a;
}

int chunk_count(const qd_arena* a) {
    int n = 0;
    for (const qd_arena_chunk* c = a->head; c; c = c->next) n++;
    return n;
}

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Pretends that `bytes` of string space were handed out before anything
// else: the head chunk reports them as used (and as its capacity, so it is
// full and nothing ever reads or writes the bytes that are not there).
void pretend_used(qd_arena* a, uint64_t bytes) {
    a->head->capacity = bytes;
    a->head->used = bytes;
    a->total_used = bytes;
}

}  // namespace

TEST(Arena, CreateGivesOneEmptyChunk) {
    ArenaPtr a = make_arena(64);
    ASSERT_NE(a->head, nullptr);
    EXPECT_EQ(a->current, a->head);
    EXPECT_EQ(a->head->next, nullptr);
    EXPECT_EQ(a->head->capacity, 64u);
    EXPECT_EQ(a->head->used, 0u);
    EXPECT_EQ(a->chunk_size, 64u);
    EXPECT_EQ(a->total_capacity, 64u);
    EXPECT_EQ(a->total_used, 0u);
    EXPECT_EQ(addr(qd_arena_chunk_data(a->head)) % 8, 0u);
}

TEST(Arena, SizesAreRaisedToMultiplesOfEight) {
    struct Case {
        uint64_t request;
        uint64_t consumed;
    };
    for (Case c : {Case{0, 0}, Case{1, 8}, Case{7, 8}, Case{8, 8}, Case{9, 16}, Case{56, 56}, Case{57, 64}}) {
        ArenaPtr a = make_arena(1024);
        void* p = qd_arena_alloc(a.get(), c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(addr(p) % 8, 0u) << c.request;
        EXPECT_EQ(a->total_used, c.consumed) << c.request;
        EXPECT_EQ(a->head->used, c.consumed) << c.request;
    }
}

TEST(Arena, ConsecutiveBlocksLieBackToBack) {
    ArenaPtr a = make_arena(1024);
    auto* p1 = static_cast<char*>(qd_arena_alloc(a.get(), 56));
    auto* p2 = static_cast<char*>(qd_arena_alloc(a.get(), 56));
    auto* p3 = static_cast<char*>(qd_arena_alloc(a.get(), 1));
    auto* p4 = static_cast<char*>(qd_arena_alloc(a.get(), 1));
    EXPECT_EQ(p2 - p1, 56);
    EXPECT_EQ(p3 - p2, 56);
    EXPECT_EQ(p4 - p3, 8);
}

TEST(Arena, AbandonsTheRemainderOfAFullChunk) {
    ArenaPtr a = make_arena(64);
    void* first = qd_arena_alloc(a.get(), 40);
    void* second = qd_arena_alloc(a.get(), 32);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    qd_arena_chunk* head = a->head;
    qd_arena_chunk* grown = head->next;
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(second, qd_arena_chunk_data(grown));
    EXPECT_EQ(head->used, 40u);  // the 24 bytes left behind stay unused
    EXPECT_EQ(grown->capacity, 64u);
    EXPECT_EQ(a->current, grown);
    // A request that would have fitted the first chunk's remainder still goes
    // to the current chunk.
    auto* third = static_cast<char*>(qd_arena_alloc(a.get(), 8));
    EXPECT_EQ(third, static_cast<char*>(second) + 32);
    EXPECT_EQ(head->used, 40u);
    EXPECT_EQ(grown->used, 40u);
    EXPECT_EQ(a->total_used, 80u);
    EXPECT_EQ(a->total_capacity, 128u);
    EXPECT_EQ(chunk_count(a.get()), 2);
}

TEST(Arena, OversizeRequestGetsAChunkOfItsOwnSize) {
    ArenaPtr a = make_arena(64);
    void* big = qd_arena_alloc(a.get(), 100);
    ASSERT_NE(big, nullptr);
    qd_arena_chunk* own = a->head->next;
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(big, qd_arena_chunk_data(own));
    EXPECT_EQ(own->capacity, 104u);
    EXPECT_EQ(own->used, 104u);
    EXPECT_EQ(a->total_capacity, 64u + 104u);
    // The oversize chunk is full: the next byte starts yet another chunk.
    void* next = qd_arena_alloc(a.get(), 1);
    ASSERT_NE(next, nullptr);
    ASSERT_NE(own->next, nullptr);
    EXPECT_EQ(next, qd_arena_chunk_data(own->next));
    EXPECT_EQ(own->next->capacity, 64u);
    EXPECT_EQ(chunk_count(a.get()), 3);
    EXPECT_EQ(a->total_used, 112u);
}

TEST(Arena, ImpossibleRequestsFailAndLeaveTheArenaUnchanged) {
    ArenaPtr a = make_arena(64);
    ASSERT_NE(qd_arena_alloc(a.get(), 16), nullptr);
    // Sizes whose rounding or chunk header would overflow fail before any malloc.
    for (uint64_t request : {UINT64_MAX, UINT64_MAX - 6, UINT64_MAX - 16}) {
        EXPECT_EQ(qd_arena_alloc(a.get(), request), nullptr) << request;
        EXPECT_EQ(a->total_used, 16u);
        EXPECT_EQ(a->total_capacity, 64u);
        EXPECT_EQ(chunk_count(a.get()), 1);
    }
    EXPECT_NE(qd_arena_alloc(a.get(), 8), nullptr);  // later, smaller requests still succeed
}

TEST(Arena, StringPositionsCountHandedOutBytes) {
    ArenaPtr a = make_arena(1024);
    EXPECT_EQ(qd_arena_store_string(a.get(), "abc", 3), 0);
    EXPECT_EQ(qd_arena_store_string(a.get(), "12345678", 8), 8);
    EXPECT_STREQ(qd_arena_get_string(a.get(), 0), "abc");
    EXPECT_STREQ(qd_arena_get_string(a.get(), 8), "12345678");
    EXPECT_EQ(qd_arena_get_string(a.get(), 24), nullptr);  // nothing stored there yet
    EXPECT_EQ(qd_arena_store_string(a.get(), "", 0), 24);
    EXPECT_STREQ(qd_arena_get_string(a.get(), 24), "");
    EXPECT_EQ(qd_arena_get_string(a.get(), 32), nullptr);
}

TEST(Arena, StoresOnlyTheGivenLengthWithATerminator) {
    ArenaPtr a = make_arena(1024);
    const char bytes[] = {'a', '\xff', 'b', 'c', 'd'};
    int32_t pos = qd_arena_store_string(a.get(), bytes, 3);
    ASSERT_GE(pos, 0);
    const char* s = qd_arena_get_string(a.get(), static_cast<uint32_t>(pos));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), std::string("a\xff"
                                          "b"));
}

TEST(Arena, StringThatStartsANewChunkKeepsADensePosition) {
    ArenaPtr a = make_arena(32);
    EXPECT_EQ(qd_arena_store_string(a.get(), "0123456789abcdef", 16), 0);  // 24 bytes
    // 16 bytes do not fit the 8 left: a new chunk, and the position is the
    // sum of the earlier chunks' used counts, not of their capacities.
    EXPECT_EQ(qd_arena_store_string(a.get(), "next-one", 8), 24);
    ASSERT_NE(a->head->next, nullptr);
    EXPECT_EQ(qd_arena_get_string(a.get(), 24), reinterpret_cast<const char*>(qd_arena_chunk_data(a->head->next)));
    EXPECT_STREQ(qd_arena_get_string(a.get(), 24), "next-one");
    EXPECT_STREQ(qd_arena_get_string(a.get(), 0), "0123456789abcdef");
    // A name longer than a chunk gets a chunk of its own and stays whole.
    std::string long_name(100, 'n');
    EXPECT_EQ(qd_arena_store_string(a.get(), long_name.data(), 100), 40);
    EXPECT_EQ(qd_arena_get_string(a.get(), 40), long_name);
    EXPECT_EQ(qd_arena_get_string(a.get(), 40 + 104), nullptr);
}

TEST(Arena, FailureValueNeverNamesAString) {
    ArenaPtr a = make_arena(64);
    EXPECT_EQ(qd_arena_get_string(a.get(), 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(qd_arena_get_string(nullptr, 0), nullptr);
    EXPECT_EQ(qd_arena_store_string(nullptr, "x", 1), QD_ARENA_NO_STRING);
}

// Positions are 32 bits wide. The arena below pretends that all but 16 bytes
// of the first 4 GiB were handed out, without allocating them.
TEST(Arena, PositionsNeverWrapPastFourGiB) {
    ArenaPtr a = make_arena(64);
    const uint64_t four_gib = uint64_t{1} << 32;
    pretend_used(a.get(), four_gib - 16);

    EXPECT_EQ(static_cast<uint32_t>(qd_arena_store_string(a.get(), "last-1", 6)), 0xFFFFFFF0u);
    // The last position below the limit takes a string of any length; it runs
    // past 4 GiB, which only ends the store.
    std::string tail(40, 't');
    EXPECT_EQ(static_cast<uint32_t>(qd_arena_store_string(a.get(), tail.data(), 40)), 0xFFFFFFF8u);
    const uint64_t used_before = a->total_used;

    for (int i = 0; i < 3; i++) EXPECT_EQ(qd_arena_store_string(a.get(), "wraps", 5), QD_ARENA_NO_STRING);
    EXPECT_EQ(a->total_used, used_before);  // a failed store writes nothing

    EXPECT_STREQ(qd_arena_get_string(a.get(), 0xFFFFFFF0u), "last-1");
    EXPECT_EQ(qd_arena_get_string(a.get(), 0xFFFFFFF8u), tail);
    // More than 4 GiB are now handed out, yet the failure value finds nothing:
    // an entry whose name failed reads as unnamed, never as a string's tail.
    EXPECT_EQ(qd_arena_get_string(a.get(), 0xFFFFFFFFu), nullptr);

    // Plain allocations go on past the limit; only strings stop.
    EXPECT_NE(qd_arena_alloc(a.get(), 8), nullptr);
}

TEST(Arena, ExactlyFourGiBFailsTheNextString) {
    ArenaPtr a = make_arena(64);
    pretend_used(a.get(), uint64_t{1} << 32);
    EXPECT_EQ(qd_arena_store_string(a.get(), "a", 1), QD_ARENA_NO_STRING);
    EXPECT_EQ(a->head->next, nullptr);  // no chunk was started for it
}

TEST(Arena, ResetEmptiesEveryChunkAndReusesThem) {
    ArenaPtr a = make_arena(64);
    ASSERT_NE(qd_arena_alloc(a.get(), 64), nullptr);
    ASSERT_NE(qd_arena_alloc(a.get(), 64), nullptr);
    ASSERT_NE(qd_arena_alloc(a.get(), 64), nullptr);
    qd_arena_chunk* second = a->head->next;
    ASSERT_EQ(chunk_count(a.get()), 3);

    qd_arena_reset(a.get());
    EXPECT_EQ(a->current, a->head);
    EXPECT_EQ(a->total_used, 0u);
    EXPECT_EQ(a->total_capacity, 192u);
    for (const qd_arena_chunk* c = a->head; c; c = c->next) EXPECT_EQ(c->used, 0u);
    EXPECT_EQ(qd_arena_get_string(a.get(), 0), nullptr);

    EXPECT_EQ(qd_arena_store_string(a.get(), "again", 5), 0);
    EXPECT_STREQ(qd_arena_get_string(a.get(), 0), "again");
    // Growing past the head reuses the chunk that followed it, so the list
    // and the capacity count keep agreeing.
    EXPECT_EQ(qd_arena_alloc(a.get(), 64), qd_arena_chunk_data(second));
    EXPECT_EQ(chunk_count(a.get()), 3);
    EXPECT_EQ(a->total_capacity, 192u);
    // A request too large for the next chunk releases the unused rest.
    ASSERT_NE(qd_arena_alloc(a.get(), 200), nullptr);
    EXPECT_EQ(chunk_count(a.get()), 3);
    EXPECT_EQ(a->total_capacity, 64u + 64u + 200u);

    qd_arena_reset(nullptr);
    qd_arena_destroy(nullptr);
}
