// The end of a scan over ranks: two quiet rounds with the same sums.
#include "termination.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Termination, OneQuietRoundIsNotEnough) {
    qd_term_detector d{};
    EXPECT_FALSE(qd_term_observe(&d, {5, 5, 0}));
    EXPECT_TRUE(qd_term_observe(&d, {5, 5, 0}));
}

TEST(Termination, ActiveRanksOrMovingCountsGoOn) {
    qd_term_detector d{};
    EXPECT_FALSE(qd_term_observe(&d, {0, 0, 1}));  // rank 0 reads the root
    EXPECT_FALSE(qd_term_observe(&d, {0, 0, 1}));  // the same, still reading
    EXPECT_FALSE(qd_term_observe(&d, {3, 3, 0}));  // quiet, but not seen before
    EXPECT_FALSE(qd_term_observe(&d, {4, 4, 0}));  // quiet again, yet units moved
    EXPECT_FALSE(qd_term_observe(&d, {4, 4, 1}));  // the same sums, one rank active
    EXPECT_FALSE(qd_term_observe(&d, {4, 4, 0}));  // the round before was not quiet
    EXPECT_TRUE(qd_term_observe(&d, {4, 4, 0}));
}

// Units held back in a message for many rounds: every rank is idle, but
// the sender counted them and nobody has received them, so the scan goes on
// however often the sums repeat, until they arrive and are read.
TEST(Termination, UnitsDeliveredLateKeepTheScanGoing) {
    qd_term_detector d{};
    EXPECT_FALSE(qd_term_observe(&d, {0, 0, 1}));
    for (int round = 0; round < 100; round++) EXPECT_FALSE(qd_term_observe(&d, {2, 0, 0}));
    EXPECT_FALSE(qd_term_observe(&d, {2, 2, 1}));  // delivered, being read
    EXPECT_FALSE(qd_term_observe(&d, {2, 2, 0}));
    EXPECT_TRUE(qd_term_observe(&d, {2, 2, 0}));
    EXPECT_EQ(d.rounds, 104u);
}

}  // namespace
