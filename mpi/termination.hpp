// Deciding that a scan spread over many ranks has ended.
//
// Ranks hand each other units of work (directories to read, with all below
// them). Every rank counts the units it has sent and the units it has
// received, and says whether it is active: whether its walk has a directory
// queued or being read. A rank becomes active only by receiving units (rank 0
// also by the root, before the first round), and it counts a receipt and
// becomes active in one step; it counts a sending before the units leave.
//
// The counts are gathered in rounds of a non-blocking all-reduce; a rank
// starts the next round only once the last one has finished on it, so every
// contribution to a round is made after every contribution to the round
// before it. One round alone can see every rank idle while units are on
// their way, or mix counts taken before and after a unit moved. Two
// consecutive rounds in which no rank was active, the sums of sent and
// received units agree, and those sums did not change, cannot: the counters
// only grow, so no rank received anything between its two contributions and
// none was active in between; at the instant between the rounds every rank
// was idle and every unit sent had been received.
//
// Pure bookkeeping: no MPI here, one detector per rank, one thread.
#pragma once

#include <cstdint>

struct qd_term_counts {
    uint64_t sent;      // units handed to other ranks
    uint64_t received;  // units taken in from other ranks
    uint64_t active;    // ranks with a directory queued or being read (one rank: 0 or 1)
};

struct qd_term_detector {
    qd_term_counts last;  // the sums of the round before
    bool have_last;
    uint64_t rounds;  // rounds observed
};

// Takes the sums of one finished round; true when the scan has ended. Every
// rank sees the same sums and so decides in the same round.
[[nodiscard]] bool qd_term_observe(qd_term_detector* d, qd_term_counts sums);
