/*
 * Compares each finished round's sums with the previous round's and reports the end when two quiet
 * rounds agree.
 */
#include "termination.hpp"

bool qd_term_observe(qd_term_detector* d, qd_term_counts sums) {
    bool quiet = sums.active == 0 && sums.sent == sums.received;
    bool repeated =
        d->have_last && d->last.active == 0 && d->last.sent == sums.sent && d->last.received == sums.received;
    d->last = sums;
    d->have_last = true;
    d->rounds++;
    return quiet && repeated;
}
