/*
 * Finds the newest modification time anywhere below a directory and writes times as dates or ages.
 * The first question about a directory fills a table for the whole tree, and later ones only look
 * it up. The table is keyed by entry addresses and does not notice changes, so it has to be
 * invalidated whenever the tree changes; the next question then builds it again.
 */
#include "browser/times.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "engine/array.hpp"

// Directory -> newest time in its subtree, open addressing on the address.
struct tui_times {
    struct slot {
        const qd_entry* dir;  // null: free
        int64_t newest;
    };
    // Owned by the table; kept through an invalidation and replaced by the next build.
    slot* slots;
    uint64_t cap;  // a power of two, at least twice the directories
    bool valid;
    // Also keeps later questions from repeating a build that failed, until the next invalidation.
    bool failed;  // no memory for the table: directories show their own time
};

namespace {

// Returns the slot holding `dir`, or the free slot where it belongs. The search ends because at
// least half the slots are free. Masking with `cap - 1` wraps the index, which needs a power of
// two.
uint64_t slot_of(const tui_times* t, const qd_entry* dir) {
    auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dir) >> 3) * 0x9E3779B97F4A7C15ull;
    uint64_t i = h & (t->cap - 1);
    while (t->slots[i].dir && t->slots[i].dir != dir) i = (i + 1) & (t->cap - 1);
    return i;
}

// The directories in pre-order, then from the last to the first, so every
// child directory is done before its parent.
bool build(tui_times* t, const qd_entry* root) {
    const qd_entry** dirs = nullptr;
    uint64_t count = 0, dirs_cap = 0;
    for (const qd_entry* e = root; e; e = qd_tree_next(root, e))
        if (e->is_dir && !qd_array_push(&dirs, &count, &dirs_cap, e)) {
            free(dirs);
            return false;
        }
    // With 20 directories the size goes 16, 32, 64, the first that is at least 40.
    uint64_t cap = 16;
    while (cap < count * 2) cap *= 2;
    free(t->slots);
    t->slots = static_cast<tui_times::slot*>(calloc(cap, sizeof(tui_times::slot)));
    t->cap = cap;
    if (!t->slots) {
        free(dirs);
        return false;
    }
    // Testing before decrementing lets the unsigned index reach 0 without wrapping.
    for (uint64_t i = count; i-- > 0;) {
        const qd_entry* d = dirs[i];
        int64_t newest = d->mtime;
        for (const qd_entry* c = d->first_child; c; c = c->next_sibling) {
            // A child directory's slot is already filled here. A directory of time 100 with a file
            // of 250 and a subdirectory whose newest is 300 gets 300.
            int64_t v = c->is_dir ? t->slots[slot_of(t, c)].newest : c->mtime;
            if (v > newest) newest = v;
        }
        tui_times::slot& s = t->slots[slot_of(t, d)];
        s = {d, newest};
    }
    free(dirs);
    return true;
}

}  // namespace

// Falls back to the directory's own time when memory runs out or the table does not hold it.
int64_t qd_times_newest(const tui_state* s, const qd_entry* e) {
    if (!e->is_dir) return e->mtime;
    // The table hangs off the state, which a frame only reads: it is a cache.
    auto* state = const_cast<tui_state*>(s);
    if (!state->times) state->times = static_cast<tui_times*>(calloc(1, sizeof(tui_times)));
    tui_times* t = state->times;
    if (!t) return e->mtime;
    if (!t->valid && !t->failed) {
        t->valid = build(t, s->result->root);
        t->failed = !t->valid;
    }
    if (!t->valid) return e->mtime;
    const tui_times::slot& slot = t->slots[slot_of(t, e)];
    return slot.dir == e ? slot.newest : e->mtime;
}

// A time of 0 counts as unknown and gives an empty text, as does one that cannot be converted.
void qd_times_text(int64_t seconds, bool date_only, char out[QD_TIMES_TEXT]) {
    out[0] = '\0';
    if (seconds == 0) return;
    time_t when = static_cast<time_t>(seconds);
    struct tm local;
    if (!localtime_r(&when, &local)) return;
    // strftime leaves the buffer undefined when the text does not fit, hence the reset.
    if (strftime(out, QD_TIMES_TEXT, date_only ? "%Y-%m-%d" : "%Y-%m-%d %H:%M", &local) == 0) out[0] = '\0';
}

// Uses the largest unit that fits, rounded down: 7300 seconds give "2 hours ago", 90000 give "1
// day ago". An unknown time or one after `now` gives an empty text.
void qd_times_age(int64_t then, int64_t now, char out[QD_TIMES_TEXT]) {
    out[0] = '\0';
    if (then == 0 || then > now) return;
    int64_t ago = now - then;
    if (ago < 60) {
        snprintf(out, QD_TIMES_TEXT, "just now");
        return;
    }
    static const struct {
        int64_t seconds;
        const char* unit;
    } units[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}};
    // Relies on the units running from largest to smallest; from 60 seconds up, the minute row
    // matches at the latest.
    for (const auto& u : units) {
        if (ago < u.seconds) continue;
        int64_t count = ago / u.seconds;
        snprintf(out, QD_TIMES_TEXT, "%ld %s%s ago", static_cast<long>(count), u.unit, count == 1 ? "" : "s");
        return;
    }
}

int64_t qd_times_now(const tui_state* s) {
    if (s->options && s->options->now) return s->options->now;
    return static_cast<int64_t>(time(nullptr));
}

// Frees nothing; clearing `failed` gives a build that ran out of memory another try.
void qd_times_invalidate(tui_state* s) {
    if (!s->times) return;
    s->times->valid = false;
    s->times->failed = false;
}

void qd_times_free(tui_state* s) {
    if (!s->times) return;
    free(s->times->slots);
    free(s->times);
    // Lets a later question start a new table and makes a second call harmless.
    s->times = nullptr;
}
