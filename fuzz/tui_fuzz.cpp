// Fuzzes the terminal browser: a random small tree (names of any bytes,
// sizes up to 2^63 and beyond in sum), random key bytes read through the
// browser's own key reader (escape sequences included), and a random
// terminal size for every frame. Every frame must have the number of lines
// its view states, and the view state must always point into the tree.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "browser/tui.hpp"
#include "engine/sorter.hpp"
#include "engine/tree.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "tui_fuzz: %s\n", what);
    abort();
}

struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    bool left() const { return pos < size; }
};

// Small arenas, so that a read past the tree's storage leaves its chunk.
qd_scan_result* new_result() {
    auto* r = static_cast<qd_scan_result*>(calloc(1, sizeof(qd_scan_result)));
    r->entry_arena = qd_arena_create(512);
    r->name_arena = qd_arena_create(256);
    return r;
}

qd_scan_result* build_tree(Input* in, std::set<const qd_entry*>* dirs) {
    qd_scan_result* r = new_result();
    qd_entry* root = qd_tree_new_entry(r->entry_arena);
    root->is_dir = 1;
    qd_tree_set_name(root, r->name_arena, "/fuzz/root", 10);
    r->root = root;
    std::vector<qd_entry*> dir_list{root};
    dirs->insert(root);
    int count = in->byte() % 48;
    for (int i = 0; i < count && in->left(); i++) {
        qd_entry* parent = dir_list[in->byte() % dir_list.size()];
        uint8_t kind = in->byte();
        qd_entry* e = qd_tree_new_entry(r->entry_arena);
        e->is_dir = kind & 1;
        if (!e->is_dir) {
            uint64_t size = in->byte() | static_cast<uint64_t>(in->byte()) << 8;
            // A file holds less than 2^63 bytes (its size is an off_t), but a
            // directory's sum of such sizes can pass 2^64.
            e->size = (size << (kind >> 2) % 64) & INT64_MAX;
        }
        char name[32];
        int len = in->byte() % 24;
        for (int j = 0; j < len; j++) name[j] = static_cast<char>(in->byte());
        qd_tree_set_name(e, r->name_arena, name, len);
        qd_tree_add_child(parent, e);
        if (e->is_dir) {
            dir_list.push_back(e);
            dirs->insert(e);
        }
    }
    qd_tree_accumulate_sizes(root);
    r->total_size = root->size;
    r->total_files = root->file_count;
    r->total_dirs = root->dir_count;
    r->scan_time_ms = static_cast<double>(in->byte()) * 17.0;
    return r;
}

int32_t expected_lines(const tui_state& s) {
    // Too small a terminal gets one line saying so, with no line feed.
    if (s.cols < QD_TUI_MIN_COLS || s.rows < QD_TUI_MIN_ROWS) return 0;
    // Help and information cover the body of any view.
    if (s.overlay == QD_TUI_OVERLAY_HELP || (s.overlay == QD_TUI_OVERLAY_INFO && s.target)) return 1 + s.rows - 3;
    int32_t body = 0;
    if (s.view == VIEW_BROWSE) body = s.rows - 3 > 0 ? s.rows - 3 : 0;
    if (s.view == VIEW_TOP_FILES || s.view == VIEW_EXTENSIONS) body = 1 + (s.rows - 4 > 0 ? s.rows - 4 : 0);
    return 1 + body;  // the header's line feed; the footer has none
}

void draw_and_check(const tui_state& s) {
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    if (!f) return;
    qd_tui_set_output(f);
    draw(&s);
    qd_tui_set_output(nullptr);
    fclose(f);
    int32_t lines = 0;
    for (size_t i = 0; i < len; i++) lines += text[i] == '\n';
    if (lines != expected_lines(s)) fail("frame has the wrong number of lines");
    if (len < 3 || memcmp(text, "\033[H", 3) != 0) fail("frame does not start at the home position");
    free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    std::set<const qd_entry*> dirs;
    qd_scan_result* result = build_tree(&in, &dirs);
    qd_sort_tree(result->root, result->name_arena, QD_SORT_SIZE_DESC);

    // Terminal sizes, used in turn for every frame.
    std::vector<std::pair<int32_t, int32_t>> sizes;
    int n_sizes = 1 + in.byte() % 4;
    for (int i = 0; i < n_sizes; i++) {
        int32_t cols = in.byte() % 200;
        int32_t rows = in.byte() % 60;
        sizes.emplace_back(cols, rows);
    }
    // The rest are the key bytes, read by the browser's reader from a pipe
    // that ends after them (the reader then answers Ctrl-C, which quits from
    // every view and from a search being typed). A frame per key.
    int fds[2];
    if (pipe(fds) != 0) abort();
    constexpr size_t MAX_KEYS = 4096;
    size_t keys = size - in.pos < MAX_KEYS ? size - in.pos : MAX_KEYS;
    if (keys > 0 && write(fds[1], data + in.pos, keys) != static_cast<ssize_t>(keys)) abort();
    close(fds[1]);
    qd_tui_set_input(fds[0]);

    // The tree is made up: deleting and refreshing must never reach the disk.
    static const qd_tui_options options = {0, "read-only", nullptr, nullptr, false, false};
    tui_state s = {result, result->root, 0, 0, sizes[0].first, sizes[0].second, VIEW_BROWSE, 1};
    s.options = &options;
    draw_and_check(s);
    for (size_t frame = 1; s.running; frame++) {
        int key = qd_tui_read_key();
        bool special = key >= QD_KEY_PAGE_UP && key <= QD_KEY_ESCAPE;
        if ((key < 0 || key >= 0x80) && !special) fail("key reader gave neither a byte below 0x80 nor a key code");
        qd_tui_apply_key(&s, key);
        if (!dirs.count(s.current)) fail("current is not a directory of the tree");
        if (s.selected < 0 || s.scroll < 0) fail("negative selection or scroll");
        s.cols = sizes[frame % sizes.size()].first;
        s.rows = sizes[frame % sizes.size()].second;
        draw_and_check(s);
    }
    qd_tui_release(&s);
    qd_tui_set_input(-1);
    close(fds[0]);
    qd_scan_result_free(result);
    return 0;
}
