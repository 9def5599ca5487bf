// The partial trees of one rank as bytes, and their merge into one result.
//
// Rank 0 reads the scan root; every directory one rank hands to another is
// a unit with an id of its own. In the sender's tree such a directory is a
// cut: an entry without children that names the unit holding its listing.
// The receiver reads the unit below a detached root entry whose own fields
// (its blocks, time, marks and read error) belong to the cut directory.
//
// A shard is every unit one other rank read, each as its subtree in pre-order with
// child counts, children in list order, its root's depth in front, so the merge rebuilds each
// directory's children in the order its reader listed them. The merge grafts
// every unit under its cut, so the result is the tree one walk would have
// built: the library's sums (usage: hard links count once, whichever ranks
// met their names), documents, export and treemap then work on it unchanged.
//
// The bytes are in the host's order: every rank of a run runs the same
// build on the same architecture. Devices of hard-link names are written as
// the scan root's device on rank 0 when they equal the writing rank's own
// root device, since nodes may number one shared file system differently.
//
// One thread per writer and per merge; the result is the merge's own until
// qd_shard_merge_finish returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/tree.hpp"

// Writes the units one rank's walks read into one result.
struct qd_shard_writer {
    const qd_scan_result* result;
    uint64_t local_root_dev;                                         // this rank's stat of the scan root
    uint64_t shared_root_dev;                                        // rank 0's
    std::unordered_map<const qd_entry*, uint64_t> cuts;              // cut directory -> unit id
    std::unordered_map<const qd_entry*, const qd_link_name*> links;  // filled by the first add
    std::unordered_map<const qd_entry*, int32_t> errors;
    bool indexed;
};

// Appends unit `id`, read below the detached entry `root`, to `out`. False
// when memory ran out.
[[nodiscard]] bool qd_shard_write_unit(qd_shard_writer* w, uint64_t id, const qd_entry* root,
                                       std::vector<unsigned char>* out);

// Grafts units into one result: rank 0's own tree, which holds the scan
// root, its cuts and the detached roots of the units rank 0 read, and then
// the shards of the other ranks, rebuilt into it.
struct qd_shard_merge {
    qd_scan_result* result;
    struct unit_root {
        qd_entry* entry;
        int32_t err;  // a rebuilt root's read error; 0 for a local one (its record is in the result)
        bool local;
    };
    std::unordered_map<uint64_t, unit_root> units;     // unit id -> its detached root
    std::vector<std::pair<qd_entry*, uint64_t>> cuts;  // cut directory, unit id
};

// Starts a merge into `result` (which has a root).
void qd_shard_merge_start(qd_shard_merge* m, qd_scan_result* result);

// A cut in `result` itself, and a unit read into `result` below the detached `root`.
void qd_shard_merge_local_cut(qd_shard_merge* m, qd_entry* cut, uint64_t id);
void qd_shard_merge_local_unit(qd_shard_merge* m, uint64_t id, qd_entry* root);

// Rebuilds every unit of one shard. False with the reason in `*why` when the
// bytes are malformed, a unit comes twice or memory ran out.
[[nodiscard]] bool qd_shard_merge_add(qd_shard_merge* m, const unsigned char* data, size_t len, std::string* why);

// Grafts every unit under its cut and records the read errors of unit
// roots; the tree is left unsummed (qd_usage_finish next). False
// with `*why` when a unit is missing or unclaimed, or memory ran out.
[[nodiscard]] bool qd_shard_merge_finish(qd_shard_merge* m, std::string* why);
