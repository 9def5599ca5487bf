// The worker pool: FIFO order, nested submissions, idleness, draining on
// destroy, and pools whose threads could not all be started.
#include "engine/threadpool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A task that holds its worker until the latch opens.
void hold_worker(void* arg) { static_cast<std::latch*>(arg)->wait(); }

void count_task(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

struct OrderLog {
    std::mutex mutex;
    std::vector<int> order;
};

struct OrderItem {
    OrderLog* log;
    int index;
};

void record_order(void* arg) {
    auto* item = static_cast<OrderItem*>(arg);
    std::lock_guard<std::mutex> lock(item->log->mutex);
    item->log->order.push_back(item->index);
}

// Each task spawns two children until the depth runs out: 2^(depth+1) - 1
// tasks in all, most of them submitted from inside the pool.
struct Fanout {
    qd_threadpool* pool;
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
};
struct FanoutItem {
    Fanout* fanout;
    int depth;
};
void fanout_task(void* arg) {
    auto* item = static_cast<FanoutItem*>(arg);
    item->fanout->ran.fetch_add(1);
    if (item->depth > 0) {
        for (int i = 0; i < 2; i++) {
            auto* child = new FanoutItem{item->fanout, item->depth - 1};
            if (!qd_threadpool_submit(item->fanout->pool, fanout_task, child)) {
                item->fanout->refused.fetch_add(1);
                delete child;
            }
        }
    }
    delete item;
}

bool shutdown_begun(qd_threadpool* pool) {
    qd_mutex_lock(&pool->mutex);
    bool begun = pool->shutdown;
    qd_mutex_unlock(&pool->mutex);
    return begun;
}

}  // namespace

TEST(Threadpool, CountsBelowOneMakeOneWorker) {
    for (int32_t count : {0, -3, INT32_MIN}) {
        qd_threadpool* pool = qd_threadpool_create(count);
        ASSERT_NE(pool, nullptr) << count;
        EXPECT_EQ(pool->thread_count, 1) << count;
        std::atomic<int> ran{0};
        ASSERT_TRUE(qd_threadpool_submit(pool, count_task, &ran));
        qd_threadpool_wait(pool);
        EXPECT_EQ(ran.load(), 1);
        qd_threadpool_destroy(pool);
    }
    qd_threadpool_destroy(nullptr);
}

TEST(Threadpool, WaitOnAnUnusedPoolReturnsAtOnce) {
    qd_threadpool* pool = qd_threadpool_create(4);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->thread_count, 4);
    qd_threadpool_wait(pool);
    qd_threadpool_wait(pool);
    qd_threadpool_destroy(pool);
}

TEST(Threadpool, OneWorkerRunsTasksInSubmissionOrder) {
    qd_threadpool* pool = qd_threadpool_create(1);
    ASSERT_NE(pool, nullptr);
    std::latch open(1);
    ASSERT_TRUE(qd_threadpool_submit(pool, hold_worker, &open));
    OrderLog log;
    std::vector<OrderItem> items;
    for (int i = 0; i < 200; i++) items.push_back({&log, i});
    for (OrderItem& item : items) ASSERT_TRUE(qd_threadpool_submit(pool, record_order, &item));
    open.count_down();
    qd_threadpool_wait(pool);
    ASSERT_EQ(log.order.size(), items.size());
    for (int i = 0; i < 200; i++) ASSERT_EQ(log.order[static_cast<size_t>(i)], i);
    qd_threadpool_destroy(pool);
}

TEST(Threadpool, WaitCoversTasksSubmittedByTasks) {
    for (int32_t workers : {1, 2, 8}) {
        qd_threadpool* pool = qd_threadpool_create(workers);
        ASSERT_NE(pool, nullptr);
        Fanout fanout{pool};
        ASSERT_TRUE(qd_threadpool_submit(pool, fanout_task, new FanoutItem{&fanout, 9}));
        qd_threadpool_wait(pool);
        EXPECT_EQ(fanout.refused.load(), 0);
        EXPECT_EQ(fanout.ran.load(), 1023) << workers;
        qd_threadpool_destroy(pool);
    }
}

TEST(Threadpool, SubmissionsFromManyThreadsAllRun) {
    qd_threadpool* pool = qd_threadpool_create(3);
    ASSERT_NE(pool, nullptr);
    std::atomic<int> ran{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; t++)
        submitters.emplace_back([&] {
            for (int i = 0; i < 500; i++) EXPECT_TRUE(qd_threadpool_submit(pool, count_task, &ran));
        });
    for (std::thread& t : submitters) t.join();
    qd_threadpool_wait(pool);
    EXPECT_EQ(ran.load(), 2000);
    // The pool is idle, not finished: it takes work again.
    ASSERT_TRUE(qd_threadpool_submit(pool, count_task, &ran));
    qd_threadpool_wait(pool);
    EXPECT_EQ(ran.load(), 2001);
    qd_threadpool_destroy(pool);
}

TEST(Threadpool, DestroyRunsEveryQueuedTaskFirst) {
    qd_threadpool* pool = qd_threadpool_create(1);
    ASSERT_NE(pool, nullptr);
    std::latch open(1);
    ASSERT_TRUE(qd_threadpool_submit(pool, hold_worker, &open));
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; i++) ASSERT_TRUE(qd_threadpool_submit(pool, count_task, &ran));
    std::thread destroyer([pool] { qd_threadpool_destroy(pool); });
    // Release the worker only once shutdown has begun, with 100 tasks queued.
    while (!shutdown_begun(pool)) std::this_thread::yield();
    EXPECT_EQ(ran.load(), 0);
    open.count_down();
    destroyer.join();
    EXPECT_EQ(ran.load(), 100);
}

// A pool is handed out only with a running worker, and counts only the
// workers that started. Thread creation is limited with RLIMIT_NPROC, which
// binds only an unprivileged user, so the check runs in a child process
// under a user id of its own.
TEST(Threadpool, CountsOnlyTheWorkersThatStarted) {
    constexpr uid_t LONELY_UID = 54321;  // a user that runs nothing else
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setresgid(LONELY_UID, LONELY_UID, LONELY_UID) != 0 || setresuid(LONELY_UID, LONELY_UID, LONELY_UID) != 0)
            _exit(77);
        // This process counts as one, a sanitizer's own thread maybe as
        // another; far fewer than 64 workers can start.
        rlimit limit{10, 10};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(77);
        qd_threadpool* pool = qd_threadpool_create(64);
        if (!pool) _exit(10);
        if (pool->thread_count < 1 || pool->thread_count >= 64) _exit(11);
        std::atomic<int> ran{0};
        for (int i = 0; i < 50; i++)
            if (!qd_threadpool_submit(pool, count_task, &ran)) _exit(12);
        qd_threadpool_wait(pool);
        if (ran.load() != 50) _exit(13);
        qd_threadpool_destroy(pool);  // joins the workers that started, no others

        limit = {1, 1};  // no thread at all may start now
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(77);
        if (qd_threadpool_create(4) != nullptr) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot switch user or limit threads here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1x: 10 no pool, 11 wrong worker count, 12 refused, 13 tasks lost, "
                                         "14 a pool without workers";
}
