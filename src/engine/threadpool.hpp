// A fixed set of worker threads running queued tasks first in, first out.
//
// Calling order: create; any number of submissions from any thread, tasks
// included; wait and destroy from a thread that is not a worker, destroy once
// nothing will be submitted any more. A task may submit to its own pool: it
// does so while it still counts as active, so the pool never looks idle while
// work that a task caused is still to come.
//
// Locks: `mutex` guards the queue, `shutdown` and both condition waits; tasks
// run without it. It is never held together with any other lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/platform.hpp"

using qd_task_func = void (*)(void*);

struct qd_task {
    qd_task_func function;
    void* argument;  // belongs to the task's function
    qd_task* next;
};

struct qd_threadpool {
    qd_thread* threads;  // the workers that started, `thread_count` of them
    int32_t thread_count;
    qd_task* head;   // oldest queued task; guarded by `mutex`
    qd_task* tail;   // newest queued task; guarded by `mutex`
    int32_t queued;  // tasks in the queue; guarded by `mutex`
    qd_mutex mutex;
    qd_cond work_available;       // a task was queued, or shutdown began
    qd_cond all_idle;             // queue empty and no task running
    std::atomic<int32_t> active;  // tasks taken and not finished; changed under `mutex`
    bool shutdown;                // guarded by `mutex`; only goes false -> true
};

// A pool of `count` workers (at least 1), or null. A pool is handed out only
// with at least one running worker; fewer may run than asked for when threads
// cannot be started.
[[nodiscard]] qd_threadpool* qd_threadpool_create(int32_t count);

// Queues a task; false when its record cannot be allocated (the argument then
// stays the caller's).
[[nodiscard]] bool qd_threadpool_submit(qd_threadpool* pool, qd_task_func function, void* argument);

// Returns once the queue is empty and no task runs.
void qd_threadpool_wait(qd_threadpool* pool);

// Drains the queue, joins the workers and frees the pool; null does nothing.
void qd_threadpool_destroy(qd_threadpool* pool);
