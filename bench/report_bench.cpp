// Cost of the three reports on synthetic trees of 250k, 500k and 1M entries
// built in memory, so that time per entry can be compared across sizes: a
// report that is linear in the tree shows the same time per entry at every
// size (and Google Benchmark's fitted complexity reads O(N)).
//
// Run: build/bench/report_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "engine/documents.hpp"
#include "engine/json.hpp"
#include "engine/sorter.hpp"
#include "engine/tree.hpp"

namespace {

// A tree shaped like a real file system: directories of 2 to 60 entries,
// about one in eight of them a directory, about 40 distinct extensions,
// sizes spread over many orders of magnitude. The same seed gives the same
// tree, so every run of a size measures the same input.
qd_scan_result* build_tree(int64_t entries) {
    qd_scan_result* result = qd_scan_result_create();
    if (!result) abort();
    std::mt19937_64 rng(20261222);
    static const char* const exts[] = {".txt", ".c",   ".h",      ".cpp",  ".py",   ".so",   ".a",     ".o",
                                       ".png", ".jpg", ".gz",     ".xz",   ".json", ".xml",  ".html",  ".css",
                                       ".js",  ".md",  ".log",    ".conf", ".mo",   ".pyc",  ".svg",   ".ttf",
                                       ".deb", ".zip", ".tar",    ".pdf",  ".mp3",  ".ogg",  ".wav",   ".iso",
                                       ".img", ".db",  ".sqlite", ".rs",   ".go",   ".java", ".class", ""};
    constexpr int ext_count = sizeof exts / sizeof exts[0];

    auto make = [&](qd_entry* parent, const char* name, bool dir) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        if (!e) abort();
        qd_tree_set_name(e, result->name_arena, name, static_cast<int32_t>(strlen(name)));
        e->is_dir = dir ? 1 : 0;
        if (parent) qd_tree_add_child(parent, e);
        return e;
    };
    result->root = make(nullptr, "/synthetic/root", true);

    std::vector<qd_entry*> open_dirs{result->root};
    int64_t made = 0;
    size_t next_dir = 0;
    char name[64];
    while (made < entries) {
        if (next_dir == open_dirs.size()) next_dir = 0;  // keep filling when the tree ran out of directories
        qd_entry* dir = open_dirs[next_dir++];
        int children = 2 + static_cast<int>(rng() % 59);
        for (int i = 0; i < children && made < entries; i++, made++) {
            if (rng() % 8 == 0) {
                snprintf(name, sizeof name, "dir-%lld", static_cast<long long>(made));
                open_dirs.push_back(make(dir, name, true));
            } else {
                snprintf(name, sizeof name, "file-%lld%s", static_cast<long long>(made), exts[rng() % ext_count]);
                qd_entry* f = make(dir, name, false);
                f->size = rng() >> (rng() % 56 + 8);  // 0 to 2^56, mostly small
            }
        }
    }
    qd_tree_accumulate_sizes(result->root);
    result->total_size = result->root->size;
    result->total_files = result->root->file_count;
    result->total_dirs = result->root->dir_count;
    result->scan_time_ms = 1234.0;
    return result;
}

// One tree per size, built on first use and kept for the whole run.
qd_scan_result* tree_of(int64_t entries) {
    static std::map<int64_t, qd_scan_result*> trees;
    qd_scan_result*& t = trees[entries];
    if (!t) t = build_tree(entries);
    return t;
}

void finish(benchmark::State& state, int64_t entries, uint64_t bytes) {
    state.SetItemsProcessed(state.iterations() * entries);
    state.SetComplexityN(entries);
    state.counters["doc_bytes"] = static_cast<double>(bytes);
    state.counters["ns_per_entry"] = benchmark::Counter(static_cast<double>(state.iterations() * entries),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// What the first disk_scan_result of a scan costs: order the whole tree,
// then write it. The tree is shuffled back to an unordered state before each
// iteration, outside the timing, so every ordering starts from the walker's
// arbitrary order.
void BM_TreeReport(benchmark::State& state) {
    const int64_t entries = state.range(0);
    qd_scan_result* r = tree_of(entries);
    uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qd_sort_tree(r->root, r->name_arena, QD_SORT_NAME);
        state.ResumeTiming();
        qd_sort_tree(r->root, r->name_arena, QD_SORT_SIZE_DESC);
        char* text = qd_document_tree(r);
        if (!text) state.SkipWithError("out of memory");
        bytes = text ? strlen(text) : 0;
        benchmark::DoNotOptimize(text);
        free(text);
    }
    finish(state, entries, bytes);
}

// Writing alone, on a tree that is already ordered.
void BM_TreeReportWriteOnly(benchmark::State& state) {
    const int64_t entries = state.range(0);
    qd_scan_result* r = tree_of(entries);
    qd_sort_tree(r->root, r->name_arena, QD_SORT_SIZE_DESC);
    uint64_t bytes = 0;
    for (auto _ : state) {
        char* text = qd_document_tree(r);
        bytes = text ? strlen(text) : 0;
        benchmark::DoNotOptimize(text);
        free(text);
    }
    finish(state, entries, bytes);
}

// disk_get_top(id, 1000): selection with the bounded heap, then 1000 paths.
void BM_Top1000(benchmark::State& state) {
    const int64_t entries = state.range(0);
    qd_scan_result* r = tree_of(entries);
    uint64_t bytes = 0;
    for (auto _ : state) {
        char* text = qd_document_top_files(r, 1000);
        bytes = text ? strlen(text) : 0;
        benchmark::DoNotOptimize(text);
        free(text);
    }
    finish(state, entries, bytes);
}

// disk_get_extensions(id): one pass with the hash table, then the rows.
void BM_ExtensionReport(benchmark::State& state) {
    const int64_t entries = state.range(0);
    qd_scan_result* r = tree_of(entries);
    uint64_t bytes = 0;
    for (auto _ : state) {
        char* text = qd_document_extensions(r);
        bytes = text ? strlen(text) : 0;
        benchmark::DoNotOptimize(text);
        free(text);
    }
    finish(state, entries, bytes);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(250000)->Arg(500000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
}

BENCHMARK(BM_TreeReport)->Apply(sizes);
BENCHMARK(BM_TreeReportWriteOnly)->Apply(sizes);
BENCHMARK(BM_Top1000)->Apply(sizes);
BENCHMARK(BM_ExtensionReport)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
