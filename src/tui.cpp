/*
 * Shows a scan result as a full-screen list and moves through it by single keys. The run loop
 * sorts the tree, puts the terminal in raw mode, then repeats one cycle: read a key, apply it to
 * the view state, ask for the window size, redraw the whole frame. Key handling only changes the
 * state and drawing only reads it, so the two meet nowhere else. Rows are child indices in sorted
 * order, which is why the sort has to come before the first frame. The streams and saved terminal
 * attributes are shared by the whole file.
 */
#include "tui.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sorter.hpp"

namespace {

// Process-wide: one browser at a time.
int s_raw_mode = 0;
struct termios s_orig_termios;
FILE* s_out = nullptr;  // null: standard output
int s_in_fd = -1;       // negative: descriptor 0

constexpr uint64_t GIB = 1073741824ull;
constexpr uint64_t MIB = 1048576ull;
constexpr int32_t BAR_CELLS = 20;
constexpr int32_t HEADER_BYTES = 256;
constexpr int32_t PATH_BYTES = 512;
constexpr unsigned char ESC = 0x1B;

const char DIR_ICON[] = "\xF0\x9F\x93\x81";
const char FULL_CELL[] = "\xE2\x96\x88";
const char EMPTY_CELL[] = "\xE2\x96\x91";
const char FOOTER_KEYS[] = " j/k:navigate  enter:expand  backspace:back  t:top-files  e:extensions  q:quit";
const char UNITS[5][3] = {"KB", "MB", "GB", "TB", "PB"};

FILE* out() { return s_out ? s_out : stdout; }
int in_fd() { return s_in_fd >= 0 ? s_in_fd : 0; }

// The limits are tested from the largest down and the first match wins: 150 MiB fails both GiB
// tests and stops at the 100 MiB one.
const char* size_colour(uint64_t size) {
    if (size >= 10 * GIB) return "\033[31m";
    if (size >= GIB) return "\033[33m";
    if (size >= 100 * MIB) return "\033[32m";
    if (size >= MIB) return "\033[36m";
    return "\033[37m";
}

// The second byte is read only after a 0xC2, which is not the terminator, so at the end of a
// string this looks no further than its NUL.
bool is_c1_pair(const unsigned char* p) { return p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F; }

// Replaces control bytes in place; the text keeps its length.
void clean_in_place(char* text) {
    auto* p = reinterpret_cast<unsigned char*>(text);
    for (; *p; p++) {
        if (*p < 0x20 || *p == 0x7F) {
            *p = '?';
        } else if (is_c1_pair(p)) {
            p[0] = p[1] = '?';
            p++;
        }
    }
}

// Writes `text` with its control bytes drawn as "?"; returns its length.
size_t put_clean(FILE* f, const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = 0;
    for (; p[n]; n++) {
        if (p[n] < 0x20 || p[n] == 0x7F) {
            fputc('?', f);
        } else if (is_c1_pair(p + n)) {
            fputs("??", f);
            // Steps over the second byte, which would otherwise be written raw on the next turn,
            // and keeps n equal to the text's length in bytes.
            n++;
        } else {
            fputc(p[n], f);
        }
    }
    return n;
}

// Writes `text` cleaned and left-aligned in a field of `width` bytes (its
// magnitude when negative); a longer text is written whole.
void put_clean_field(FILE* f, const char* text, int64_t width) {
    if (width < 0) width = -width;
    size_t n = put_clean(f, text);
    for (int64_t i = static_cast<int64_t>(n); i < width; i++) fputc(' ', f);
}

void put_repeated(FILE* f, const char* text, int32_t times) {
    for (int32_t i = 0; i < times; i++) fputs(text, f);
}

// The size column of a list row, in reverse video when it is the highlighted one.
void put_size_column(FILE* f, uint64_t size, bool highlighted) {
    char text[QD_TUI_SIZE_TEXT];
    format_size(size, text);
    if (highlighted) fputs("\033[7m", f);
    fprintf(f, " %s%9s\033[0m", size_colour(size), text);
    // The reset that ends the size colour also ends reverse video, so a highlighted row has to
    // switch it on again.
    if (highlighted) fputs("\033[7m", f);
}

void put_browse_row(const tui_state* state, const qd_entry* child, int32_t index, uint64_t total) {
    FILE* f = out();
    bool highlighted = index == state->selected;
    double pct = static_cast<double>(child->size) / static_cast<double>(total) * 100.0;
    // Clamped before the conversion: a directory whose summed size wrapped
    // past 2^64 (huge sparse files) can be smaller than its child, and a
    // double beyond the range of int32_t has no defined conversion.
    double cells = pct / 100.0 * BAR_CELLS;
    // Fractions of a cell are dropped: 37% of 20 cells is 7.4, so 7 are drawn full and 13 empty.
    int32_t filled = cells >= BAR_CELLS ? BAR_CELLS : cells > 0 ? static_cast<int32_t>(cells) : 0;
    put_size_column(f, child->size, highlighted);
    fprintf(f, " %s ", child->is_dir ? DIR_ICON : "  ");
    // With a short name the rest of the row takes 42 columns: 10 for the size, 4 for the icon, 1
    // gap, 20 for the bar and 7 for the percentage. Subtracting 50 leaves 8 spare; an 80-column
    // terminal gives the name 30.
    put_clean_field(f, qd_tree_get_name(child, state->result->name_arena), static_cast<int64_t>(state->cols) - 50);
    fputc(' ', f);
    fputs("\033[32m", f);
    put_repeated(f, FULL_CELL, filled);
    fputs("\033[2m", f);
    put_repeated(f, EMPTY_CELL, BAR_CELLS - filled);
    fputs("\033[0m", f);
    if (highlighted) fputs("\033[7m", f);
    fprintf(f, " %5.1f%%\033[0m\n", pct);
}

void draw_browse_view(const tui_state* state) {
    const qd_entry* current = state->current;
    // Header, list and footer together take one line less than the terminal has: with 24 rows, 1 +
    // 21 + 1. In a very low window this turns negative; then no row is listed and put_repeated
    // writes nothing.
    int32_t region = state->rows - 3;
    // An empty total becomes 1, so the percentages of a zero-byte directory come out as 0 instead
    // of dividing by zero.
    uint64_t total = current->size ? current->size : 1;
    const qd_entry* child = current->first_child;
    for (int32_t i = 0; child && i < state->scroll; i++) child = child->next_sibling;
    int32_t listed = 0;
    for (; child && listed < region; child = child->next_sibling, listed++)
        put_browse_row(state, child, state->scroll + listed, total);
    put_repeated(out(), "\033[K\n", region - listed);
}

void draw_extensions_view(const tui_state* state) {
    FILE* f = out();
    // One row fewer than in the browse view, because the title line below takes its place.
    int32_t region = state->rows - 4;
    int32_t n = 0;
    qd_ext_info* rows = qd_extension_breakdown(state->result->root, state->result->name_arena, &n);
    fprintf(f, "\033[1m Extension breakdown (%d types):\033[0m\n", n);
    int32_t shown = n < region ? n : region;
    for (int32_t i = 0; i < shown; i++) {
        put_size_column(f, rows[i].total_size, i == state->selected);
        fputs("  ", f);
        put_clean_field(f, rows[i].ext, 10);
        fprintf(f, "  %lu files\033[0m\033[K\n", rows[i].count);
    }
    if (shown < 0) shown = 0;
    put_repeated(f, "\033[K\n", region - shown);
    qd_extension_breakdown_free(rows, n);
}

void query_size(tui_state* state) {
    struct winsize ws;
    // When the output is no terminal the call fails and a frame of 80 by 24 is assumed. The run
    // loop asks again after each key, so a resized window is picked up at the next key press.
    if (ioctl(fileno(out()), TIOCGWINSZ, &ws) == 0) {
        state->cols = ws.ws_col;
        state->rows = ws.ws_row;
    } else {
        state->cols = 80;
        state->rows = 24;
    }
}

void enter_raw_mode() {
    // A second entry would save the already raw attributes over the original ones, and leaving
    // could no longer restore them.
    if (s_raw_mode) return;
    tcgetattr(in_fd(), &s_orig_termios);
    struct termios raw = s_orig_termios;
    // Without ICRNL the Enter key arrives as 0x0D, and without ISIG Ctrl-C arrives as an ordinary
    // byte instead of raising a signal. The output flags are left alone, since the frames end
    // their lines with a bare "\n".
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(in_fd(), TCSAFLUSH, &raw);
    s_raw_mode = 1;
}

void leave_raw_mode() {
    fputs("\033[?25h\033[2J\033[H", out());
    if (!s_raw_mode) return;
    tcsetattr(in_fd(), TCSAFLUSH, &s_orig_termios);
    s_raw_mode = 0;
}

enum read_outcome { GOT_BYTE, INPUT_ENDED };

// Reads one byte, waiting for it. Interruptions and a descriptor that is
// momentarily empty are waited out; end of input and any other failure end
// the input for good.
read_outcome read_byte(unsigned char* byte) {
    for (;;) {
        ssize_t n = read(in_fd(), byte, 1);
        if (n == 1) return GOT_BYTE;
        if (n == 0) return INPUT_ENDED;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            struct pollfd pfd = {in_fd(), POLLIN, 0};
            // Sleeps until the descriptor has something to report, so the retry does not spin. The
            // result can be ignored because the next read tells data, end and failure apart.
            poll(&pfd, 1, -1);
            continue;
        }
        return INPUT_ENDED;
    }
}

int arrow_key(unsigned char final_byte) {
    switch (final_byte) {
        case 'A': return 'k';
        case 'B': return 'j';
        case 'C': return 'l';
        case 'D': return 'h';
        default: return 'q';
    }
}

void move_down(tui_state* s, int32_t n) {
    if (s->selected >= n - 1) return;
    s->selected++;
    // Scrolls just far enough to keep the highlight on the last visible row. With 24 rows, 21 are
    // visible; moving to index 21 sets scroll to 21 - 20 = 1, which shows children 1 to 21.
    if (s->selected >= s->scroll + s->rows - 3) s->scroll = s->selected - (s->rows - 4);
}

void move_up(tui_state* s) {
    if (s->selected <= 0) return;
    s->selected--;
    if (s->selected < s->scroll) s->scroll = s->selected;
}

void move_last(tui_state* s, int32_t n) {
    // An empty list gives 0 rather than -1, so the selection is never negative.
    s->selected = n - 1 > 0 ? n - 1 : 0;
    if (s->selected >= s->scroll + s->rows - 3) s->scroll = s->selected - (s->rows - 4);
}

void descend(tui_state* s) {
    qd_entry* child = s->current->first_child;
    for (int32_t i = 0; child && i < s->selected; i++) child = child->next_sibling;
    // Files and empty directories are refused, so descending always lands in a listing with at
    // least one row.
    if (!child || !child->is_dir || !child->first_child) return;
    s->current = child;
    s->selected = 0;
    s->scroll = 0;
}

void go_up(tui_state* s) {
    if (!s->current->parent) return;
    s->current = s->current->parent;
    // The highlight restarts at the first row, not at the directory just left.
    s->selected = 0;
    s->scroll = 0;
}

void back_to_browse(tui_state* s) {
    s->view = VIEW_BROWSE;
    s->selected = 0;
    s->scroll = 0;
}

}  // namespace

void qd_tui_set_output(FILE* f) { s_out = f; }
void qd_tui_set_input(int fd) { s_in_fd = fd; }

char* qd_tui_clean_text(const char* text, char* buf, int32_t size) {
    if (size <= 0) return buf;
    size_t n = strnlen(text, static_cast<size_t>(size) - 1);
    memcpy(buf, text, n);
    buf[n] = '\0';
    clean_in_place(buf);
    return buf;
}

void format_size(uint64_t bytes, char text[QD_TUI_SIZE_TEXT]) {
    auto x = static_cast<double>(bytes);
    if (x < 1024.0) {
        snprintf(text, QD_TUI_SIZE_TEXT, "%lu B", bytes);
        return;
    }
    int unit = 0;
    for (int k = 0; k < 5; k++) {
        // The factor is 1/1024, a power of two, so scaling adds no rounding error: 1536 becomes
        // 1.5 and prints "1.5 KB". The loop ends at PB even if x is still 1024 or more, so larger
        // values just get more digits.
        x *= 0.0009765625;
        unit = k;
        if (x < 1024.0) break;
    }
    snprintf(text, QD_TUI_SIZE_TEXT, "%.1f %s", x, UNITS[unit]);
}

void draw_header(const tui_state* state) {
    FILE* f = out();
    const qd_entry* current = state->current;
    char size[QD_TUI_SIZE_TEXT];
    format_size(current->size, size);
    const char* name = qd_tree_get_name(current, state->result->name_arena);
    fputs("\033[H\033[1m\033[44m\033[37m", f);
    char text[HEADER_BYTES];
    // The return value is the length in bytes, which the padding below starts from; a header at
    // least as wide as the terminal gets no padding.
    int len = snprintf(text, sizeof text, " QUINDARO-DISK  %s  %s  %lu files  %.1fs ", name, size, current->file_count,
                       state->result->scan_time_ms / 1000.0);
    // The fixed parts hold no control bytes, so cleaning the whole text only
    // touches the name.
    clean_in_place(text);
    fputs(text, f);
    for (int64_t width = len; width < state->cols; width++) fputc(' ', f);
    fputs("\033[0m\n", f);
}

void draw_top_files_view(const tui_state* state) {
    FILE* f = out();
    int32_t region = state->rows - 4;
    int32_t n = 0;
    qd_entry** files = qd_top_files(state->result->root, region, &n);
    fprintf(f, "\033[1m Top %d largest files:\033[0m\n", n);
    char path[PATH_BYTES];
    for (int32_t i = 0; i < n; i++) {
        qd_tree_get_path(files[i], state->result->name_arena, path, sizeof path);
        // Cleaning comes after the path is joined, so one pass covers the names of all its levels;
        // the slashes are not control bytes and stay.
        clean_in_place(path);
        put_size_column(f, files[i]->size, i == state->selected);
        fprintf(f, "  %s\033[0m\033[K\n", path);
    }
    put_repeated(f, "\033[K\n", region - n);
    // Only the array of pointers is released here; the entries belong to the result's arena.
    free(files);
}

void draw(const tui_state* state) {
    FILE* f = out();
    // Frames are drawn over the previous one from the top left corner, without clearing the screen
    // first.
    fputs("\033[H", f);
    draw_header(state);
    switch (state->view) {
        case VIEW_BROWSE: draw_browse_view(state); break;
        case VIEW_TOP_FILES: draw_top_files_view(state); break;
        case VIEW_EXTENSIONS: draw_extensions_view(state); break;
        default: break;
    }
    fputs("\033[1m\033[2m", f);
    fputs(FOOTER_KEYS, f);
    fputs("\033[0m\033[K", f);
    // Without the flush a frame could stay in the stream's buffer while the program waits for the
    // next key.
    fflush(f);
}

int qd_tui_read_key() {
    for (;;) {
        unsigned char byte = 0;
        if (read_byte(&byte) != GOT_BYTE) return 'q';
        // Both bytes after ESC are read before either is judged: ESC [ B gives 'j', while ESC O B
        // gives 'q'.
        if (byte == ESC) {
            unsigned char open = 0, final_byte = 0;
            bool ok = read_byte(&open) == GOT_BYTE;
            ok = read_byte(&final_byte) == GOT_BYTE && ok;
            if (!ok || open != '[') return 'q';
            return arrow_key(final_byte);
        }
        // Higher bytes are dropped and the wait goes on, so typing a non-ASCII character yields no
        // key at all.
        if (byte < 0x80) return byte;
    }
}

void qd_tui_apply_key(tui_state* s, int key, int32_t n) {
    bool browse = s->view == VIEW_BROWSE;
    switch (key) {
        case 0x0A:
        case 0x0D:
        case 'l':
            if (browse) descend(s);
            break;
        case 'h':
        case 0x7F:
            if (browse) {
                go_up(s);
            } else {
                // The directory being browsed is kept while another view is open, so this returns
                // to its listing, at the top.
                back_to_browse(s);
            }
            break;
        case 'j':
            if (browse) move_down(s, n);
            break;
        case 'k': move_up(s); break;
        case 'g':
            s->selected = 0;
            s->scroll = 0;
            break;
        case 'G': move_last(s, n); break;
        case 't':
            s->view = VIEW_TOP_FILES;
            s->selected = 0;
            break;
        case 'e':
            s->view = VIEW_EXTENSIONS;
            s->selected = 0;
            break;
        case 'r': back_to_browse(s); break;
        case 'q': s->running = 0; break;
        default: break;
    }
}

void qd_tui_run(qd_scan_result* result) {
    if (!result || !result->root) {
        fputs("No scan results to display\n", stderr);
        return;
    }
    qd_sort_tree(result->root, result->name_arena, QD_SORT_SIZE_DESC);
    // The two zeros before the view are the window size, which query_size has to fill in before
    // the first draw.
    tui_state state = {result, result->root, 0, 0, 0, 0, VIEW_BROWSE, 1};
    enter_raw_mode();
    fputs("\033[?25l\033[2J", out());
    query_size(&state);
    draw(&state);
    while (state.running) {
        int key = qd_tui_read_key();
        // Children are counted anew for each key, because the previous one may have changed the
        // current directory.
        qd_tui_apply_key(&state, key, qd_tree_child_count(state.current));
        query_size(&state);
        draw(&state);
    }
    leave_raw_mode();
}
