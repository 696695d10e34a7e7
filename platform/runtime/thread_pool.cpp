#include "platform/runtime/thread_pool.hpp"

#include "platform/runtime/thread_start.hpp"

#include <atomic>
#include <chrono>
#include <new>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace quillora {

namespace {
constexpr auto k_idle_lifetime = std::chrono::seconds(30);
// How long the end of the process waits for jobs still running: work that hears the shutdown ends
// well within it; a job blocked in the file system (a mount that stopped answering) is left.
constexpr auto k_exit_wait = std::chrono::seconds(3);
} // namespace

namespace {

std::atomic<ThreadPool*> g_pool{nullptr};
ThreadPool* g_left_by_fork = nullptr; // the parent's pool, kept reachable in a forked child

} // namespace

ThreadPool* ThreadPool::create() {
    auto* created = new ThreadPool();
    created->m_queue = new std::deque<std::move_only_function<void()>>();
    return created;
}

// Destroyed with the main thread's thread-local objects, which the end of the process destroys
// before any static one.
struct PoolExitWait {
    ~PoolExitWait() {
        if (auto* pool = g_pool.load())
            pool->finish_at_exit();
    }
};

ThreadPool& ThreadPool::global() {
    // Never destroyed: detached workers may still be running at process exit. A forked child has
    // none of the parent's workers (its counts of idle ones would leave new work unrun), so it
    // starts from a pool of its own, made at its first use: the fork handler itself allocates
    // nothing, since another thread of the parent may have held the allocator's lock at the fork.
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] {
            g_left_by_fork = g_pool.load();
            g_pool.store(nullptr);
        });
        return true;
    }();
    (void)registered;
    auto* pool = g_pool.load(std::memory_order_acquire);
    if (!pool) {
        auto* made = create();
        if (g_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) {
            pool = made;
        } else {
            delete made->m_queue;
            delete made;
        }
    }
    // The main thread (whose id is the process's) is the one that ends the process.
    thread_local const bool is_main_thread = ::gettid() == ::getpid();
    if (is_main_thread) {
        thread_local PoolExitWait exit_wait;
        (void)exit_wait;
    }
    return *pool;
}

namespace {
std::atomic<void (*)()> g_start_returned_hook{nullptr};
} // namespace

void ThreadPool::set_start_returned_hook(void (*hook)()) {
    g_start_returned_hook.store(hook);
}

Status ThreadPool::submit(std::move_only_function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return failure(k_pool_closed);
        ++m_running;
        // An idle worker that no queued job has claimed takes it.
        if (m_idle > m_queue->size()) {
            m_queue->push_back(std::move(job));
            m_work_ready.notify_one();
            return {};
        }
        // Otherwise a new worker is counted for it, and the job goes with that worker's thread:
        // no other job can take the worker, and no other worker is needed to run the job.
        ++m_workers;
    }
    auto started =
        start_thread([this, job = std::move(job)]() mutable { first_job_then_serve(job); });
    if (auto* hook = g_start_returned_hook.load())
        hook();
    std::lock_guard lock(m_mutex);
    if (!started) {
        // The job went with the thread's body, which the failed start destroyed unrun.
        --m_workers;
        job_ended();
        return failure(std::move(started.error()));
    }
    started->detach();
    return {};
}

void ThreadPool::finish_at_exit() {
    std::unique_lock lock(m_mutex);
    (void)m_all_done.wait_for(lock, k_exit_wait, [&] { return m_running == 0; });
    // Idle workers are left waiting, not woken to end: a thread that ends while the process's
    // exit handlers run (the TLS library's clean-up among them) would free its thread state
    // against them.
    m_closed = true;
}

std::size_t ThreadPool::worker_count() const {
    std::lock_guard lock(m_mutex);
    return m_workers;
}

void ThreadPool::job_ended() {
    if (--m_running == 0)
        m_all_done.notify_all();
}

void ThreadPool::first_job_then_serve(std::move_only_function<void()>& job) {
    std::unique_lock lock(m_mutex);
    if (m_closed) {
        // The end of the process stopped waiting before this thread came: the job is left with the
        // queued ones, neither run nor destroyed against what the end of the process destroys.
        m_queue->push_back(std::move(job));
        --m_workers;
        return;
    }
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
    job_ended();
    worker_loop(lock);
}

void ThreadPool::worker_loop(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        // The process is ending: a job still queued is left, never run against what the end of
        // the process destroys.
        if (m_closed) {
            --m_workers;
            return;
        }
        if (m_queue->empty()) {
            ++m_idle;
            bool woke =
                m_work_ready.wait_for(lock, k_idle_lifetime, [&] { return !m_queue->empty(); });
            --m_idle;
            if (!woke) {
                --m_workers;
                return;
            }
            continue;
        }
        auto job = std::move(m_queue->front());
        m_queue->pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
        job_ended();
    }
}

std::string describe_panic(std::exception_ptr exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
        return std::string(k_allocation_failed);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown panic";
    }
}

bool names_allocation_failure(std::string_view message) {
    if (!message.ends_with(k_allocation_failed))
        return false;
    auto before = message.substr(0, message.size() - k_allocation_failed.size());
    return before.empty() || before.ends_with(": ");
}

namespace {
thread_local bool t_without_runtime = false;
} // namespace

WithoutRuntime::WithoutRuntime() : m_previous(t_without_runtime) {
    t_without_runtime = true;
}

WithoutRuntime::~WithoutRuntime() {
    t_without_runtime = m_previous;
}

bool runtime_available() {
    return !t_without_runtime;
}

} // namespace quillora
