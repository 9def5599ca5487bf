/*
 * Puts the terminal into raw mode and onto the alternate screen, sends finished frames to it and
 * turns input bytes into key codes. Key bytes come through one poll loop that watches the input
 * and a wake-up pipe together. A signal handler writes to that pipe, the blocked read returns, and
 * the key reader reports a resize; the two take functions then tell whether a continue or a stop
 * request was behind it. The input and output must be chosen before the screen is entered, because
 * the saved attributes belong to the descriptor in use at that moment.
 */
#include "browser/terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Process-wide: one browser at a time.
int s_raw_mode = 0;
// Holds the attributes to restore; meaningful only while `s_raw_mode` is 1.
struct termios s_orig_termios;
struct termios s_raw_termios;
FILE* s_out = nullptr;     // null: standard output
int s_in_fd = -1;          // negative: descriptor 0
bool s_text_keys = false;  // bytes of 0x80 and above are text
// Written by the signal handlers, read by the key loop; the pipe wakes the
// loop's poll, the flags say why.
int s_wake[2] = {-1, -1};
volatile sig_atomic_t s_continued = 0;
volatile sig_atomic_t s_stop_asked = 0;  // SIGTSTP from outside: suspend as Ctrl-Z does

// Applies to each byte after an Escape, not to the whole sequence. Arrow keys begin with the same
// byte as a lone Escape, so only the silence after it tells them apart.
constexpr int ESCAPE_WAIT_MS = 50;

int in_fd() { return s_in_fd >= 0 ? s_in_fd : 0; }

// A second call applies the raw attributes again without reading the current ones, which would
// otherwise replace the shell's settings with raw ones.
void enter_raw_mode() {
    if (!s_raw_mode) {
        tcgetattr(in_fd(), &s_orig_termios);
        s_raw_termios = s_orig_termios;
        // Without ICRNL, Enter arrives as 13 and not 10; without IXON, Ctrl-S and Ctrl-Q arrive as
        // bytes and do not pause the output.
        s_raw_termios.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        s_raw_termios.c_cflag |= CS8;
        // With ISIG off, Ctrl-C and Ctrl-Z are read as 0x03 and 0x1A, the values of their key
        // codes, and raise no signal.
        s_raw_termios.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
        // A read returns as soon as one byte is there; time limits are left to poll.
        s_raw_termios.c_cc[VMIN] = 1;
        s_raw_termios.c_cc[VTIME] = 0;
        s_raw_mode = 1;
    }
    tcsetattr(in_fd(), TCSAFLUSH, &s_raw_termios);
}

void leave_raw_mode() {
    if (!s_raw_mode) return;
    tcsetattr(in_fd(), TCSAFLUSH, &s_orig_termios);
    s_raw_mode = 0;
}

// Runs between any two instructions of the main code, so errno is put back for a caller that has
// yet to check it. SIGWINCH sets no flag: the wake-up alone makes the key loop report a resize.
void on_signal(int sig) {
    int saved = errno;
    if (sig == SIGCONT) s_continued = 1;
    if (sig == SIGTSTP) s_stop_asked = 1;
    if (s_wake[1] >= 0) {
        char b = 0;
        // The pipe does not block, so a full one drops this byte; the bytes already waiting are
        // enough to wake the loop.
        ssize_t ignored = write(s_wake[1], &b, 1);
        (void)ignored;
    }
    errno = saved;
}

// Arrows become the letters k, j, l and h, so both share one key code. The parameters count only
// before '~': "5" gives page up, while "1;5" before 'C' still gives 'l'.
int csi_key(const char* params, unsigned char final_byte) {
    switch (final_byte) {
        case 'A': return 'k';
        case 'B': return 'j';
        case 'C': return 'l';
        case 'D': return 'h';
        case 'H': return QD_KEY_HOME;
        case 'F': return QD_KEY_END;
        case '~':
            if (strcmp(params, "5") == 0) return QD_KEY_PAGE_UP;
            if (strcmp(params, "6") == 0) return QD_KEY_PAGE_DOWN;
            if (strcmp(params, "1") == 0 || strcmp(params, "7") == 0) return QD_KEY_HOME;
            if (strcmp(params, "4") == 0 || strcmp(params, "8") == 0) return QD_KEY_END;
            return QD_KEY_IGNORED;
        default: return QD_KEY_IGNORED;
    }
}

// After ESC: a CSI or SS3 sequence read to its end, or a lone Escape.
int read_escape() {
    unsigned char b = 0;
    qd_term_read r = qd_term_read_byte(&b, ESCAPE_WAIT_MS);
    if (r == QD_TERM_TIMED_OUT) return QD_KEY_ESCAPE;
    if (r == QD_TERM_ENDED) return QD_KEY_ESCAPE;
    if (r == QD_TERM_WOKEN) return QD_KEY_RESIZE;
    // The SS3 form, ESC O and one letter, which terminals send for arrows in application mode; it
    // carries no parameters.
    if (b == 'O') {
        if (qd_term_read_byte(&b, ESCAPE_WAIT_MS) != QD_TERM_BYTE) return QD_KEY_IGNORED;
        return csi_key("", b);
    }
    if (b != '[') return QD_KEY_IGNORED;  // Alt and a key
    char params[16];
    size_t n = 0;
    for (;;) {
        if (qd_term_read_byte(&b, ESCAPE_WAIT_MS) != QD_TERM_BYTE) return QD_KEY_IGNORED;
        if (b >= 0x40 && b <= 0x7E) break;                // final byte
        if (b < 0x20 || b > 0x3F) return QD_KEY_IGNORED;  // not a sequence after all
        // Parameters past the 15th are read but not kept, which leaves room for the NUL and still
        // consumes the sequence to its end, so its tail is not taken for keys.
        if (n + 1 < sizeof params) params[n++] = static_cast<char>(b);
    }
    params[n] = '\0';
    return csi_key(params, b);
}

}  // namespace

FILE* qd_term_out() { return s_out ? s_out : stdout; }

void qd_term_emit(const char* data, size_t len) {
    FILE* f = qd_term_out();
    int fd = fileno(f);
    // A stream with no descriptor, such as one in memory, is written through stdio.
    if (fd < 0) {
        fwrite(data, 1, len, f);
        fflush(f);
        return;
    }
    // Text already buffered in the stream must go out first, or the direct write below would
    // overtake it.
    fflush(f);
    // write may take only part of the data; the loop goes on from the first byte not yet written.
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // errors writing to the terminal are not reported
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void qd_term_emit_text(const char* text) { qd_term_emit(text, strlen(text)); }

void qd_term_query_size(tui_state* state) {
    struct winsize ws;
    if (ioctl(fileno(qd_term_out()), TIOCGWINSZ, &ws) == 0) {
        state->cols = ws.ws_col;
        state->rows = ws.ws_row;
    } else {
        state->cols = 80;
        state->rows = 24;
    }
}

// The alternate screen, cursor hidden, cleared once.
void qd_term_enter_screen() {
    enter_raw_mode();
    qd_term_emit_text("\033[?1049h\033[?25l\033[2J");
}

void qd_term_leave_screen() {
    qd_term_emit_text("\033[?25h\033[?1049l");
    leave_raw_mode();
}

void qd_term_catch_signals(qd_term_signals* saved) {
    // The pipe is made before the handlers that use it. If that fails, both ends are -1: the
    // handler skips its write and reads poll the input alone.
    if (pipe2(s_wake, O_CLOEXEC | O_NONBLOCK) != 0) s_wake[0] = s_wake[1] = -1;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // Restarts interrupted reads and writes, but poll still returns EINTR, which the read loop
    // handles by polling again.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &saved->winch);
    sigaction(SIGCONT, &sa, &saved->cont);
    sigaction(SIGTSTP, &sa, &saved->tstp);
}

// The old handlers go back before the pipe is closed, so no late signal writes to a closed or
// reused descriptor.
void qd_term_release_signals(const qd_term_signals* saved) {
    sigaction(SIGWINCH, &saved->winch, nullptr);
    sigaction(SIGCONT, &saved->cont, nullptr);
    sigaction(SIGTSTP, &saved->tstp, nullptr);
    for (int& fd : s_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// A signal that writes to the wake-up pipe ends the wait.
qd_term_read qd_term_read_byte(unsigned char* byte, int timeout_ms) {
    for (;;) {
        struct pollfd fds[2] = {{in_fd(), POLLIN, 0}, {s_wake[0], POLLIN, 0}};
        int nfds = s_wake[0] >= 0 ? 2 : 1;
        int ready = poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return QD_TERM_ENDED;
        }
        if (ready == 0) return QD_TERM_TIMED_OUT;
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
            char drain[64];
            // Empties the pipe, so several signals since the last read count as one wake-up.
            while (read(s_wake[0], drain, sizeof drain) > 0) {
            }
            return QD_TERM_WOKEN;
        }
        // A hang-up still goes through read: bytes left in the input are delivered before the 0
        // that marks its end.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(in_fd(), byte, 1);
            if (n == 1) return QD_TERM_BYTE;
            if (n == 0) return QD_TERM_ENDED;
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return QD_TERM_ENDED;
        }
        if (fds[0].revents & POLLNVAL) return QD_TERM_ENDED;
    }
}

bool qd_term_take_continued() {
    bool was = s_continued != 0;
    s_continued = 0;
    return was;
}

bool qd_term_take_stop_asked() {
    bool was = s_stop_asked != 0;
    s_stop_asked = 0;
    return was;
}

// SIGTSTP gets its default action for the moment, because the handler installed here would only
// set a flag. Signalling process group 0 stops the other processes of the same job too; after `fg`
// the code carries on from there and enters the screen again.
void qd_term_suspend() {
    qd_term_leave_screen();
    struct sigaction dfl = {}, old;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &old);
    kill(0, SIGTSTP);
    sigaction(SIGTSTP, &old, nullptr);
    qd_term_enter_screen();
    s_continued = 0;  // the SIGCONT of `fg`: the screen is back already
}

void qd_tui_set_output(FILE* f) { s_out = f; }
void qd_tui_set_input(int fd) { s_in_fd = fd; }
void qd_tui_set_text_keys(bool on) { s_text_keys = on; }

int qd_tui_read_key() {
    for (;;) {
        unsigned char byte = 0;
        qd_term_read r = qd_term_read_byte(&byte, -1);
        if (r == QD_TERM_WOKEN) return QD_KEY_RESIZE;
        // Ctrl-C, which quits from every view and while a search is typed
        // too, where a 'q' would be text and the browser would never end.
        if (r != QD_TERM_BYTE) return QD_KEY_CTRL_C;
        if (byte == QD_TERM_ESC) return read_escape();
        if (byte < 0x80) return byte;
        // Byte 0xC3 becomes 0x10C3, well above the other key codes, so typed text cannot be
        // mistaken for a special key.
        return s_text_keys ? QD_KEY_TEXT_BYTE + byte : QD_KEY_IGNORED;
    }
}
