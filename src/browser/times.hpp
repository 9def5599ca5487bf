// Modification times as the browser shows them: a file's own, and for a
// directory the newest in its subtree (its own included), found in one pass
// over the tree and kept until the tree changes.
//
// The browser's thread only; the kept table belongs to one view state.
#pragma once

#include <cstdint>

#include "browser/state.hpp"

constexpr int32_t QD_TIMES_TEXT = 32;  // bytes of a time text, NUL included

// The time shown for `e` (0: not known). Builds the table of directories on
// first use; a table that cannot be had leaves directories at their own time.
[[nodiscard]] int64_t qd_times_newest(const tui_state* s, const qd_entry* e);

// "2026-12-25 06:40" (with `date_only`, "2026-12-25") in local time, or the
// empty text for 0.
void qd_times_text(int64_t seconds, bool date_only, char out[QD_TIMES_TEXT]);

// How long before `now` the time `then` was: "just now", "5 minutes ago",
// "3 days ago"; the empty text for 0 or a time after `now`.
void qd_times_age(int64_t then, int64_t now, char out[QD_TIMES_TEXT]);

// The time ages count to: the options' `now`, else the clock's.
[[nodiscard]] int64_t qd_times_now(const tui_state* s);

// After the tree changed: the kept table is stale. Free: release it.
void qd_times_invalidate(tui_state* s);
void qd_times_free(tui_state* s);
