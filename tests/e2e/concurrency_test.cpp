// Load and concurrency: the whole table of 32 scans in use at once, started
// from several host threads while other threads poll every id, cancel at
// random and free the scans (each once, never during another call for it),
// round after round. Run under ThreadSanitizer in CI; every id must come back
// free and usable at the end of every round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "json_check.hpp"
#include "quindaro_disk.h"

namespace {

constexpr int MAX_SCANS = 32;
constexpr int STARTERS = 4;
constexpr int FREERS = 3;
constexpr int ROUNDS = 300;
// A bound on the whole test for slow machines and sanitizers; the rounds
// actually run are printed. ThreadSanitizer is where this test earns its
// keep, and starting a scan's threads is slow under it, so it gets longer.
#if defined(__SANITIZE_THREAD__)
constexpr auto TIME_BUDGET = std::chrono::seconds(200);
#else
constexpr auto TIME_BUDGET = std::chrono::seconds(60);
#endif

struct Round {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> started;  // ids handed from starters to freers
    std::atomic<bool> held[MAX_SCANS] = {};
    std::atomic<int> freed{0};
    std::atomic<bool> over{false};
    std::atomic<int> done_reports{0};
};

void starter(Round* r, const std::string& path, int count, int seed) {
    for (int i = 0; i < count; i++) {
        int id = disk_scan(path.c_str(), (seed + i) % 3, (seed + i) % 2);
        ASSERT_GE(id, 0) << "table full although only 32 scans exist";
        ASSERT_LT(id, MAX_SCANS);
        ASSERT_FALSE(r->held[id].exchange(true)) << "id " << id << " handed out twice";
        std::lock_guard<std::mutex> lock(r->mutex);
        r->started.push_back(id);
        r->ready.notify_one();
    }
}

// Owns each id it takes: reports it (or not) and frees it.
void freer(Round* r, int seed) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (;;) {
        int id;
        {
            std::unique_lock<std::mutex> lock(r->mutex);
            r->ready.wait(lock, [&] { return !r->started.empty() || r->freed.load() >= MAX_SCANS; });
            if (r->started.empty()) return;
            id = r->started.front();
            r->started.pop_front();
        }
        if (rng() % 3 != 0) {
            int state = qdt::wait_for_scan(id);
            EXPECT_TRUE(state == QD_SCAN_DONE || state == QD_SCAN_CANCELLED) << state;
            if (state == QD_SCAN_DONE) {
                qdt::JsonValue v;
                const char* tree = disk_scan_result(id);
                EXPECT_TRUE(tree && qdt::parse_json(tree, &v));
                const char* top = disk_get_top(id, 4);
                EXPECT_TRUE(top && qdt::parse_json(top, &v));
                const char* ext = disk_get_extensions(id);
                EXPECT_TRUE(ext && qdt::parse_json(ext, &v));
                r->done_reports.fetch_add(1);
            }
        }
        // Cleared before the free: once disk_free returns, a starter may be
        // handed the same id again.
        EXPECT_TRUE(r->held[id].exchange(false));
        disk_free(id);
        if (r->freed.fetch_add(1) + 1 >= MAX_SCANS) {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->ready.notify_all();
        }
    }
}

void poller(Round* r) {
    while (!r->over.load()) {
        for (int id = -1; id <= MAX_SCANS; id++) {
            int state = disk_scan_status(id);
            EXPECT_TRUE(state >= QD_SCAN_CANCELLED && state <= QD_SCAN_DONE) << state;
        }
    }
}

// Cancels at random among a quarter of the ids (which quarter changes from
// round to round), so that the other scans get to finish and be reported.
void canceller(Round* r, int seed) {
    std::mt19937 rng(static_cast<unsigned>(seed));
    while (!r->over.load()) {
        int id = static_cast<int>(rng() % (MAX_SCANS / 4)) * 4 + seed % 4;
        disk_scan_cancel(id);
        disk_scan_cancel(-1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

TEST(Concurrency, FullTableFromManyThreadsRoundAfterRound) {
    qdt::TempDir dir;
    for (int d = 0; d < 6; d++) {
        for (int f = 0; f < 5; f++) {
            char rel[32];
            snprintf(rel, sizeof rel, "d%d/sub/f%d.dat", d, f);
            dir.file(rel, static_cast<uint64_t>(10 + f));
        }
    }
    dir.file("top.txt", 3);

    auto start = std::chrono::steady_clock::now();
    int rounds = 0, reports = 0;
    for (; rounds < ROUNDS && std::chrono::steady_clock::now() - start < TIME_BUDGET; rounds++) {
        Round r;
        std::vector<std::thread> threads;
        threads.emplace_back(poller, &r);
        threads.emplace_back(canceller, &r, rounds);
        for (int i = 0; i < FREERS; i++) threads.emplace_back(freer, &r, rounds * 31 + i);
        std::vector<std::thread> starters;
        for (int i = 0; i < STARTERS; i++)
            starters.emplace_back(starter, &r, dir.path(), MAX_SCANS / STARTERS, rounds * 7 + i);
        for (auto& t : starters) t.join();
        for (size_t i = 2; i < threads.size(); i++) threads[i].join();
        r.over.store(true);
        threads[0].join();
        threads[1].join();
        reports += r.done_reports.load();
        ASSERT_EQ(r.freed.load(), MAX_SCANS);
        for (int id = 0; id < MAX_SCANS; id++) ASSERT_EQ(disk_scan_status(id), -1) << "id " << id << " still in use";
        if (::testing::Test::HasFailure()) break;
    }
    // Every id is reusable: the whole table can be claimed again.
    int ids[MAX_SCANS];
    for (int i = 0; i < MAX_SCANS; i++) {
        ids[i] = disk_scan(dir.path().c_str(), 0, 0);
        EXPECT_EQ(ids[i], i);
    }
    for (int id : ids) {
        EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        disk_free(id);
    }
    printf("%d rounds of %d concurrent scans, %d reported in full\n", rounds, MAX_SCANS, reports);
    EXPECT_GE(rounds, 20);
}

}  // namespace
