/*
 * Turns the units one rank read into bytes and rebuilds them into the merging rank's result.
 * Writing indexes links and errors once, then emits a unit header and one record per entry;
 * read_unit takes the same fields in the same order, so the two sides must change together. A
 * merge runs as start, then local cuts, local units and shards in whatever order they come, then
 * finish. Grafting waits for finish because a cut and the unit it names may arrive in either
 * order.
 */
#include "shard.hpp"

#include <cstring>

namespace {

// Marks travel whole: a shard holds every bit an entry can carry.
static_assert(sizeof(qd_entry::marks) == sizeof(uint16_t), "the shard format writes marks as 16 bits");

// Bits of a record's first byte. REC_DIR adds no bytes; the other three announce optional fields
// at the record's end, in the order error, link, cut.
enum : uint8_t {
    REC_DIR = 1,
    REC_ERROR = 2,
    REC_LINK = 4,
    REC_CUT = 8,
};

// T fixes the width on the wire, so callers name it explicitly instead of letting it follow the
// argument's type.
template <typename T>
void put(std::vector<unsigned char>* out, T value) {
    unsigned char bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    out->insert(out->end(), bytes, bytes + sizeof(T));
}

// Runs once per writer, at the first unit written, so links and errors recorded later are not
// seen. The map keeps pointers into r->links, which must not move while the writer is in use.
void index_result(qd_shard_writer* w) {
    const qd_scan_result* r = w->result;
    for (uint64_t i = 0; i < r->link_count; i++) w->links[r->links[i].entry] = &r->links[i];
    for (uint64_t i = 0; i < r->error_count; i++) w->errors.emplace(r->errors[i].dir, r->errors[i].err);
    w->indexed = true;
}

void write_entry(qd_shard_writer* w, const qd_entry* e, bool is_unit_root, std::vector<unsigned char>* out) {
    // Only entries whose marks or shape allow it are looked up.
    uint8_t flags = e->is_dir ? REC_DIR : 0;
    auto err = (e->marks & QD_MARK_READ_ERROR) ? w->errors.find(e) : w->errors.end();
    auto link = (e->marks & QD_MARK_HARD_LINK) ? w->links.find(e) : w->links.end();
    // A directory with children is not looked up among the cuts, since a cut has none in the
    // sender's tree.
    auto cut = e->is_dir && !e->first_child ? w->cuts.find(e) : w->cuts.end();
    if (err != w->errors.end()) flags |= REC_ERROR;
    if (link != w->links.end()) flags |= REC_LINK;
    if (cut != w->cuts.end()) flags |= REC_CUT;
    put<uint8_t>(out, flags);
    put<uint16_t>(out, e->marks);
    // The root's name is left empty because graft copies no name: the cut directory already has
    // its own.
    const char* name = is_unit_root ? "" : qd_tree_get_name(e, w->result->name_arena);
    auto name_len = static_cast<uint16_t>(strlen(name));
    put<uint16_t>(out, name_len);
    out->insert(out->end(), name, name + name_len);
    put<uint64_t>(out, e->size);
    put<uint64_t>(out, e->disk_usage);
    put<uint32_t>(out, e->mtime);
    // The child count is what lets the reader restore the nesting, as no end marker follows a
    // directory's last child.
    put<uint32_t>(out, static_cast<uint32_t>(qd_tree_child_count(e)));
    if (flags & REC_ERROR) put<int32_t>(out, err->second);
    if (flags & REC_LINK) {
        uint64_t dev = link->second->dev;
        put<uint64_t>(out, dev == w->local_root_dev ? w->shared_root_dev : dev);
        put<uint64_t>(out, link->second->ino);
    }
    if (flags & REC_CUT) put<uint64_t>(out, cut->second);
}

// Reads fixed-size values from a shard, failing once past its end.
struct reader {
    // After a failed get, p stays where it was and ok stays false, so a caller may read several
    // fields in a row and test ok once.
    const unsigned char* p;
    const unsigned char* end;
    bool ok;
    template <typename T>
    T get() {
        T value{};
        if (static_cast<size_t>(end - p) < sizeof(T)) {
            ok = false;
            return value;
        }
        memcpy(&value, p, sizeof(T));
        p += sizeof(T);
        return value;
    }
};

// A new entry appended as the last child of `parent` (null: detached).
qd_entry* append_entry(qd_scan_result* r, qd_entry* parent, qd_entry** last_child) {
    // Returns null when no entry can be made. The tail kept in *last_child saves walking the
    // siblings and preserves list order; it is used only with a parent, so a detached root may
    // pass null for both.
    qd_entry* e = qd_tree_new_entry(r->entry_arena);
    if (!e || !parent) return e;
    e->parent = parent;
    if (*last_child)
        (*last_child)->next_sibling = e;
    else
        parent->first_child = e;
    *last_child = e;
    return e;
}

// A directory whose children are still being read: children_left counts down to 0, and last_child
// is the tail for append_entry.
struct frame {
    qd_entry* dir;
    qd_entry* last_child;
    uint32_t children_left;
};

// One unit's subtree: its detached root, then every entry in pre-order.
bool read_unit(qd_shard_merge* m, reader* rd, std::string* why) {
    // Rebuilds the nesting with a stack of open directories. After a false return, entries already
    // rebuilt remain in the result, so the merge cannot simply be continued.
    qd_scan_result* r = m->result;
    uint64_t id = rd->get<uint64_t>();
    uint8_t depth = rd->get<uint8_t>();
    uint64_t count = rd->get<uint64_t>();
    // A unit has at least its root, so a count of 0 is refused.
    if (!rd->ok || count == 0) {
        *why = "a partial tree is cut short";
        return false;
    }
    std::vector<frame> stack;
    qd_entry* unit_root = nullptr;
    int32_t unit_err = 0;
    // For a root with children A and B, where A holds x: the root is pushed with 2, A lowers it to
    // 1 and is pushed with 1, x lowers A to 0. Before B is read A is popped, so B lands under the
    // root.
    for (uint64_t i = 0; i < count; i++) {
        while (!stack.empty() && stack.back().children_left == 0) stack.pop_back();
        if (i > 0 && stack.empty()) {
            *why = "a partial tree holds more entries than its directories";
            return false;
        }
        uint8_t flags = rd->get<uint8_t>();
        uint16_t marks = rd->get<uint16_t>();
        uint16_t name_len = rd->get<uint16_t>();
        if (!rd->ok || static_cast<size_t>(rd->end - rd->p) < name_len) {
            *why = "a partial tree is cut short";
            return false;
        }
        const char* name = reinterpret_cast<const char*>(rd->p);
        // The name is not terminated in the shard, so it is passed on with its length.
        rd->p += name_len;
        // Points into the stack, so it must not be used after the push_back at the loop's end.
        frame* parent = stack.empty() ? nullptr : &stack.back();
        qd_entry* e = append_entry(r, parent ? parent->dir : nullptr, parent ? &parent->last_child : nullptr);
        if (!e) {
            *why = "out of memory";
            return false;
        }
        if (parent) parent->children_left--;
        if (name_len > 0) qd_tree_set_name(e, r->name_arena, name, name_len);
        e->is_dir = (flags & REC_DIR) ? 1 : 0;
        // Only the root's depth is in the shard; the others follow from their parents.
        e->depth = parent ? static_cast<uint8_t>(parent->dir->depth + 1) : depth;
        e->marks = marks;
        e->size = rd->get<uint64_t>();
        e->disk_usage = rd->get<uint64_t>();
        e->mtime = rd->get<uint32_t>();
        uint32_t children = rd->get<uint32_t>();
        int32_t err = (flags & REC_ERROR) ? rd->get<int32_t>() : 0;
        uint64_t dev = 0, ino = 0;
        if (flags & REC_LINK) {
            dev = rd->get<uint64_t>();
            ino = rd->get<uint64_t>();
        }
        uint64_t cut = (flags & REC_CUT) ? rd->get<uint64_t>() : 0;
        if (!rd->ok) {
            *why = "a partial tree is cut short";
            return false;
        }
        // The root's read error belongs to the cut directory, so it is kept with the unit until
        // graft can record it there.
        if (i == 0) {
            unit_root = e;
            unit_err = err;
        } else if (err != 0 && !qd_tree_note_read_error(r, e, err)) {
            *why = "out of memory";
            return false;
        }
        if ((flags & REC_LINK) && !qd_tree_note_link(r, e, dev, ino)) {
            *why = "out of memory";
            return false;
        }
        if (flags & REC_CUT) m->cuts.emplace_back(e, cut);
        if (children > 0) stack.push_back({e, nullptr, children});
    }
    while (!stack.empty() && stack.back().children_left == 0) stack.pop_back();
    // A directory still waiting for children means the entry count was too small for the child
    // counts.
    if (!stack.empty()) {
        *why = "a partial tree is cut short";
        return false;
    }
    if (!m->units.emplace(id, qd_shard_merge::unit_root{unit_root, unit_err, false}).second) {
        *why = "a directory was read by two ranks";
        return false;
    }
    return true;
}

// Hands the unit's listing to its cut directory: the children, and the
// directory's own blocks, marks and read error as the unit's reader found them.
bool graft(qd_shard_merge* m, qd_entry* cut, const qd_shard_merge::unit_root& unit) {
    // Empties the detached root into the cut, which keeps its own name, parent and siblings.
    qd_entry* from = unit.entry;
    cut->first_child = from->first_child;
    for (qd_entry* c = cut->first_child; c; c = c->next_sibling) c->parent = cut;
    from->first_child = nullptr;
    cut->disk_usage = from->disk_usage;
    cut->size = from->size;
    // The time its reader found; a directory that could not be opened keeps its listing's.
    if (from->mtime != 0) cut->mtime = from->mtime;
    // Marks are joined, not replaced, so those the sender set on the cut survive.
    cut->marks |= from->marks;
    // A local unit's error record already points at the detached root and is redirected; a rebuilt
    // unit has only unit.err, which needs a new record.
    if (unit.local) {
        qd_scan_result* r = m->result;
        for (uint64_t i = 0; i < r->error_count; i++)
            if (r->errors[i].dir == from) r->errors[i].dir = cut;
        return true;
    }
    return unit.err == 0 || qd_tree_note_read_error(m->result, cut, unit.err);
}

}  // namespace

bool qd_shard_write_unit(qd_shard_writer* w, uint64_t id, const qd_entry* root, std::vector<unsigned char>* out) {
    if (!w->indexed) index_result(w);
    // An offset, not a pointer, since appending may move the buffer. With an empty `out` the count
    // sits at byte 9, after 8 bytes of id and 1 of depth.
    size_t count_at = out->size() + sizeof(uint64_t) + sizeof(uint8_t);
    put<uint64_t>(out, id);
    put<uint8_t>(out, root->depth);
    put<uint64_t>(out, 0);
    uint64_t count = 0;
    for (const qd_entry* e = root; e; e = qd_tree_next(root, e)) {
        write_entry(w, e, e == root, out);
        count++;
    }
    // The number of entries is known only after the walk, so it replaces the 0 written above.
    memcpy(out->data() + count_at, &count, sizeof count);
    return true;
}

void qd_shard_merge_start(qd_shard_merge* m, qd_scan_result* result) {
    m->result = result;
    m->units.clear();
    m->cuts.clear();
}

void qd_shard_merge_local_cut(qd_shard_merge* m, qd_entry* cut, uint64_t id) { m->cuts.emplace_back(cut, id); }

void qd_shard_merge_local_unit(qd_shard_merge* m, uint64_t id, qd_entry* root) {
    m->units.emplace(id, qd_shard_merge::unit_root{root, 0, true});
}

bool qd_shard_merge_add(qd_shard_merge* m, const unsigned char* data, size_t len, std::string* why) {
    // An empty shard is valid and adds nothing.
    reader rd{data, data + len, true};
    while (rd.p < rd.end)
        if (!read_unit(m, &rd, why)) return false;
    return true;
}

bool qd_shard_merge_finish(qd_shard_merge* m, std::string* why) {
    // A unit handed on before it was read has its detached root as the cut
    // of the next unit: that one goes where the first one goes.
    std::unordered_map<const qd_entry*, uint64_t> unit_of_root;
    for (const auto& [id, unit] : m->units) unit_of_root.emplace(unit.entry, id);
    std::unordered_map<uint64_t, qd_entry*> cut_of;
    for (const auto& [cut, id] : m->cuts)
        if (!cut_of.emplace(id, cut).second) {
            *why = "a directory was handed over twice";
            return false;
        }
    std::unordered_map<const qd_entry*, bool> handed_on;
    for (const auto& [cut, id] : m->cuts) handed_on.emplace(cut, true);
    size_t grafted = 0;
    for (auto [cut, id] : m->cuts) {
        // Say D was cut as unit 1, and its receiver handed it on unread as unit 2, with root R1 as
        // the cut. For (R1, 2), R1 leads to unit 1 and from there to D, so unit 2 is grafted onto
        // D. More hops than there are cuts can only be a cycle.
        for (size_t hops = 0; unit_of_root.count(cut); hops++) {
            auto up = cut_of.find(unit_of_root[cut]);
            if (up == cut_of.end() || hops > m->cuts.size()) {
                *why = "a partial tree belongs to no directory";
                return false;
            }
            cut = up->second;
        }
        auto unit = m->units.find(id);
        if (unit == m->units.end()) {
            *why = "the listing of a directory never arrived";
            return false;
        }
        // One handed on unread has nothing of its own; the next one fills the place.
        if (handed_on.count(unit->second.entry)) {
            grafted++;
            continue;
        }
        if (!graft(m, cut, unit->second)) {
            *why = "out of memory";
            return false;
        }
        grafted++;
    }
    // Each cut has added one, with an id of its own, so a smaller number means some unit has no
    // cut.
    if (grafted != m->units.size()) {
        *why = "a partial tree belongs to no directory";
        return false;
    }
    return true;
}
