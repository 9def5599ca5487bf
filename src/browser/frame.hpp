// The frame buffer of the browser and the texts of sizes.
//
// A frame is built in memory and written at once. The buffer starts in a
// fixed process-wide block that holds any ordinary frame, so drawing needs
// no memory; only a frame beyond it (a huge window) grows onto the heap.
// One browser draws at a time, on one thread: one frame_buf is live at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "browser/state.hpp"

struct frame_buf {
    char* data;  // the fixed block, or a malloc'd copy once it outgrew it
    size_t len;
    size_t cap;
    bool failed;  // memory ran out: the frame is dropped
};

// An empty frame in the fixed block; released with qd_frame_release.
[[nodiscard]] frame_buf qd_frame_start();
void qd_frame_release(frame_buf* fb);

// Appends bytes as they are; the text stays NUL-terminated.
void qd_frame_put(frame_buf* fb, const char* text, size_t n);
void qd_frame_puts(frame_buf* fb, const char* text);
[[gnu::format(printf, 2, 3)]] void qd_frame_printf(frame_buf* fb, const char* fmt, ...);
void qd_frame_repeat(frame_buf* fb, const char* text, int32_t times);
void qd_frame_blanks(frame_buf* fb, int64_t n);

// Appends `text` drawn safely in exactly `cols` columns: cut with "…" at
// `where` (QD_FIT_*) when wider, filled with blanks when `pad`.
void qd_frame_fit(frame_buf* fb, const char* text, int32_t cols, int32_t where, bool pad);
// The same for the first `len` bytes of `text`.
void qd_frame_fit_n(frame_buf* fb, const char* text, size_t len, int32_t cols, int32_t where, bool pad);

// The SGR colour of a size class (the same in every view).
[[nodiscard]] const char* qd_frame_size_colour(uint64_t size);

// Whether the state draws in colour; `sequence` when it does, else "".
[[nodiscard]] bool qd_frame_colour_on(const tui_state* s);
[[nodiscard]] const char* qd_frame_colour(const tui_state* s, const char* sequence);

// The size text of `bytes` in the state's units.
void qd_frame_size(const tui_state* s, uint64_t bytes, char out[QD_TUI_SIZE_TEXT]);

// "+1.2 GB", "-300 B", "0 B", in the state's units.
void qd_frame_format_change(const tui_state* s, int64_t delta, char out[QD_TUI_SIZE_TEXT]);

// Writes the size text of `bytes` ("0 B", "1.5 KB", ...) into `out`, in
// powers of 1024 labelled KB, MB, GB, TB, PB.
void format_size(uint64_t bytes, char out[QD_TUI_SIZE_TEXT]);

// The same in powers of 1000 when `si` ("1.5 kB", "2.0 MB"), else as
// format_size.
void qd_tui_format_size(uint64_t bytes, bool si, char out[QD_TUI_SIZE_TEXT]);
