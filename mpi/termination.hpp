// Deciding that a scan spread over many ranks has ended.
//
// Every rank counts the directories it has made known (`created`: the root,
// and every directory a walk left to be read as a unit of its own) and the
// units it has finished reading (`completed`). A unit is counted as created
// by the rank that found it before that rank counts its own unit as
// completed, so at every instant the global sums satisfy
// completed <= created, with equality exactly when no unit is queued, being
// read or on its way between ranks.
//
// The sums are gathered in rounds of a non-blocking all-reduce; a rank
// starts the next round only once the last one has finished on it, so every
// contribution to a round is made after every contribution to the round
// before it. One round alone can mix counts taken before and after a unit
// moved between ranks and add up to equal sums while work remains. Two
// consecutive rounds with the same sums cannot: the counters only grow, so
// between the rounds the true sums were those same values, created equalled
// completed at that instant, and no new unit can appear once none is left.
//
// Pure bookkeeping: no MPI here, one detector per rank, one thread.
#pragma once

#include <cstdint>

struct qd_term_counts {
    uint64_t created;
    uint64_t completed;
};

struct qd_term_detector {
    qd_term_counts last;  // the sums of the round before
    bool have_last;
    uint64_t rounds;  // rounds observed
};

// Takes the sums of one finished round; true when the scan has ended: these
// sums balance and equal the previous round's. Every rank sees the same sums
// and so decides in the same round.
[[nodiscard]] bool qd_term_observe(qd_term_detector* d, qd_term_counts sums);
