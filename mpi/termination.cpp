#include "termination.hpp"

bool qd_term_observe(qd_term_detector* d, qd_term_counts sums) {
    bool balanced = sums.created == sums.completed;
    bool repeated = d->have_last && d->last.created == sums.created && d->last.completed == sums.completed;
    d->last = sums;
    d->have_last = true;
    d->rounds++;
    return balanced && repeated;
}
