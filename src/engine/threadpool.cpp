/*
 * Runs submitted tasks on a fixed set of worker threads, taken from one first-in, first-out linked
 * queue. Submit appends a task and wakes a worker, which unlinks it, runs it without the lock and
 * frees it. The pool's mutex guards the queue, its count and the shutdown flag. Destroy lets the
 * workers empty the queue before it joins them.
 */
#include "engine/threadpool.hpp"

#include <cstdlib>

namespace {

void* worker_func(void* arg) {
    auto* pool = static_cast<qd_threadpool*>(arg);
    for (;;) {
        qd_mutex_lock(&pool->mutex);
        // Shutdown is looked at only when the queue is empty, so tasks already queued still run.
        while (!pool->head) {
            if (pool->shutdown) {
                qd_mutex_unlock(&pool->mutex);
                return nullptr;
            }
            qd_cond_wait(&pool->work_available, &pool->mutex);
        }
        qd_task* task = pool->head;
        pool->head = task->next;
        // Without this, the next submit would link its task behind one already freed.
        if (!pool->head) pool->tail = nullptr;
        pool->queued--;
        // Raised under the same lock that lowers `queued`, so a waiter never sees both at zero
        // while a task is in hand.
        pool->active.fetch_add(1);
        qd_mutex_unlock(&pool->mutex);

        task->function(task->argument);
        free(task);

        qd_mutex_lock(&pool->mutex);
        // fetch_sub gives the old value: with one task running it returns 1, leaving 0.
        int32_t still_active = pool->active.fetch_sub(1) - 1;
        if (pool->queued == 0 && still_active == 0) qd_cond_signal(&pool->all_idle);
        qd_mutex_unlock(&pool->mutex);
    }
}

// No worker may still be running.
void release_pool(qd_threadpool* pool) {
    qd_mutex_destroy(&pool->mutex);
    qd_cond_destroy(&pool->work_available);
    qd_cond_destroy(&pool->all_idle);
    free(pool->threads);
    free(pool);
}

}  // namespace

qd_threadpool* qd_threadpool_create(int32_t count) {
    if (count <= 0) count = 1;
    auto* pool = static_cast<qd_threadpool*>(calloc(1, sizeof(qd_threadpool)));
    if (!pool) return nullptr;
    pool->active.store(0);
    qd_mutex_init(&pool->mutex);
    qd_cond_init(&pool->work_available);
    qd_cond_init(&pool->all_idle);
    pool->threads = static_cast<qd_thread*>(calloc(static_cast<size_t>(count), sizeof(qd_thread)));
    if (!pool->threads) {
        release_pool(pool);
        return nullptr;
    }
    // Only workers that really started are counted, so destroy joins exactly
    // those; a pool with none would never drain its queue.
    for (int32_t i = 0; i < count; i++) {
        if (qd_thread_create_masked(&pool->threads[pool->thread_count], worker_func, pool) != 0) break;
        pool->thread_count++;
    }
    if (pool->thread_count == 0) {
        release_pool(pool);
        return nullptr;
    }
    return pool;
}

// On false nothing was queued and `argument` is untouched.
bool qd_threadpool_submit(qd_threadpool* pool, qd_task_func function, void* argument) {
    auto* task = static_cast<qd_task*>(malloc(sizeof(qd_task)));
    if (!task) return false;
    task->function = function;
    task->argument = argument;
    task->next = nullptr;
    qd_mutex_lock(&pool->mutex);
    if (pool->tail)
        pool->tail->next = task;
    else
        pool->head = task;
    pool->tail = task;
    pool->queued++;
    qd_cond_signal(&pool->work_available);
    qd_mutex_unlock(&pool->mutex);
    return true;
}

// Tasks submitted by a running task are waited for too. Calling this from a task would never
// return, since that task counts as active.
void qd_threadpool_wait(qd_threadpool* pool) {
    qd_mutex_lock(&pool->mutex);
    while (pool->queued > 0 || pool->active.load() > 0) qd_cond_wait(&pool->all_idle, &pool->mutex);
    qd_mutex_unlock(&pool->mutex);
}

void qd_threadpool_destroy(qd_threadpool* pool) {
    if (!pool) return;
    qd_mutex_lock(&pool->mutex);
    // Set under the mutex, so a worker about to sleep cannot miss the broadcast.
    pool->shutdown = true;
    qd_cond_broadcast(&pool->work_available);
    qd_mutex_unlock(&pool->mutex);
    for (int32_t i = 0; i < pool->thread_count; i++) qd_thread_join(pool->threads[i]);
    qd_task* task = pool->head;
    while (task) {
        qd_task* next = task->next;
        free(task);
        task = next;
    }
    release_pool(pool);
}
