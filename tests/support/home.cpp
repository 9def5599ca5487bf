/*
 * Lays out a sample home directory and reduces an ncdu-format export to a HomeView keyed by
 * relative path. make_home covers hard links, a sparse file and symbolic links that are valid,
 * circular, dangling or long. ncdu_view parses the text and walks it recursively, filling in
 * marks, links and usage. Each level hands its linked inodes up to its parent, so that every
 * directory counts an inode once.
 */
#include "home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "json_check.hpp"

namespace qdt {

// Each ./ stays in the same directory, so this still leads to notes/report.txt, but the target is
// 9 + 80 + 10 = 99 characters long. ext4, for one, keeps targets below 60 bytes in the inode and
// longer ones in a data block.
std::string home_slow_target() {
    std::string t = "../notes/";
    for (int i = 0; i < 40; i++) t += "./";
    return t + "report.txt";
}

void make_home(const TempDir& dir) {
    dir.file("fx/notes/report.txt", 7000);
    dir.symlink("report.txt", "fx/notes/latest");
    dir.file("fx/pictures/beach.jpg", 50000);
    dir.mkdir("fx/pictures-backup");
    // Both the photo and the backup directory must exist by now, as link creates neither.
    if (link((dir / "fx/pictures/beach.jpg").c_str(), (dir / "fx/pictures-backup/beach.jpg").c_str()) != 0)
        throw std::runtime_error(std::string("link beach.jpg: ") + strerror(errno));
    dir.symlink("../pictures-backup", "fx/pictures/backup");
    dir.file("fx/vm/disk.img", uint64_t{64} << 20, true);
    dir.mkdir("fx/empty");
    dir.symlink("../notes/report.txt", "fx/links/to-file");
    dir.symlink("../notes", "fx/links/to-dir");
    dir.symlink("..", "fx/links/up");
    // Points at itself, so following it fails with ELOOP.
    dir.symlink("loop", "fx/links/loop");
    dir.symlink("nowhere", "fx/links/dangling");
    dir.symlink(home_slow_target(), "fx/links/slow");
    std::string gone;
    while (gone.size() < 300) gone += "gone/";
    dir.symlink(gone, "fx/links/slow-dangling");
}

std::string join_rel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

HomeView ncdu_view(std::string text) {
    std::erase(text, '\n');  // between the items only: a string holds no raw line break
    JsonValue doc;
    std::string error;
    EXPECT_TRUE(parse_json(text, &doc, &error)) << error;
    HomeView v;
    // The root item is the fourth element; text that failed to parse or is too short gives an
    // empty view.
    if (doc.kind != JsonValue::Array || doc.items.size() < 4) return v;
    using inodes = std::map<std::string, uint64_t>;  // inode number -> its dsize
    // The bytes at and below one item (an info object or a directory's
    // array), each inode once; the linked inodes it holds in `*held`.
    std::function<uint64_t(const JsonValue&, const std::string&, inodes*)> walk =
        [&](const JsonValue& item, const std::string& rel, inodes* held) -> uint64_t {
        // A directory is an array with its own info object first and its children after it;
        // anything else is a bare info object.
        bool is_dir = item.kind == JsonValue::Array;
        const JsonValue& info = is_dir ? item.items[0] : item;
        const JsonValue* dsize = info.get("dsize");
        uint64_t own = dsize ? dsize->u64() : 0;
        if (const JsonValue* excluded = info.get("excluded")) v.marks[rel] = "excluded:" + excluded->text;
        if (const JsonValue* read_error = info.get("read_error"); read_error && read_error->boolean)
            v.marks[rel] = "read_error";
        if (!is_dir) {
            if (info.get("notreg") && info.get("notreg")->boolean) v.links.insert(rel);
            // Only items with an inode number can be matched with their other names; the rest are
            // simply added.
            if (const JsonValue* ino = info.get("ino")) (*held)[ino->number] = own;
            return own;
        }
        uint64_t total = own;
        for (size_t i = 1; i < item.items.size(); i++) {
            const JsonValue& child = item.items[i];
            const JsonValue& child_info = child.kind == JsonValue::Array ? child.items[0] : child;
            inodes below;
            total += walk(child, join_rel(rel, child_info.get("name")->text), &below);
            // Two subdirectories that each hold a name of one 8192-byte inode add 16384. The
            // second emplace finds the inode already held and takes 8192 off again, while each
            // subdirectory keeps the full 8192 in its own usage.
            for (const auto& [ino, bytes] : below)
                if (!held->emplace(ino, bytes).second) total -= bytes;  // counted once already
        }
        v.usage[rel] = total;
        return total;
    };
    inodes top;
    walk(doc.items[3], "", &top);
    return v;
}

}  // namespace qdt
