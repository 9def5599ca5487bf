// The end of a scan over ranks: two rounds with the same balanced sums.
#include "termination.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(Termination, OneBalancedRoundIsNotEnough) {
    qd_term_detector d{};
    EXPECT_FALSE(qd_term_observe(&d, {5, 5}));
    EXPECT_TRUE(qd_term_observe(&d, {5, 5}));
}

TEST(Termination, UnbalancedOrChangingSumsGoOn) {
    qd_term_detector d{};
    EXPECT_FALSE(qd_term_observe(&d, {3, 2}));
    EXPECT_FALSE(qd_term_observe(&d, {3, 2}));  // the same, but a unit is still out
    EXPECT_FALSE(qd_term_observe(&d, {4, 4}));  // balanced, but not seen before
    EXPECT_FALSE(qd_term_observe(&d, {6, 6}));  // balanced again, yet work went on
    EXPECT_TRUE(qd_term_observe(&d, {6, 6}));
}

// A unit held back in a message for many rounds: its sender counted it as
// made, nobody has read it, so the sums stay unbalanced however often they
// repeat, until it arrives and is read.
TEST(Termination, AUnitDeliveredLateKeepsTheScanGoing) {
    qd_term_detector d{};
    EXPECT_FALSE(qd_term_observe(&d, {1, 0}));  // the root, being read
    for (int round = 0; round < 100; round++)
        EXPECT_FALSE(qd_term_observe(&d, {2, 1}));  // root read; its one subdirectory on its way
    EXPECT_FALSE(qd_term_observe(&d, {2, 2}));  // delivered and read
    EXPECT_TRUE(qd_term_observe(&d, {2, 2}));
    EXPECT_EQ(d.rounds, 103u);
}

}  // namespace
