#pragma once

#include "platform/result.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillora {

// A growing pool of worker threads. Thread-safe; the process-wide pool is never destroyed.
//
// Invariant: a job never waits behind another. Every job has a worker of its own from the moment
// it is submitted: in one step under the pool's lock, either it is queued for an idle worker that
// no queued job has claimed yet (the queue is never longer than the number of idle workers), or a
// new worker is counted for it and the job is handed to that worker's thread, which runs it first
// and only then serves the queue. So a job that waits for another job it submitted (a spawn
// followed by a join, a pipe's reader and the wait for its child) never waits for a worker that
// only a running job could free, however late a thread start returns. Workers that stay idle for
// a while end (the pool is both the "runtime" and the "blocking pool").
//
// No job runs while the process's statics are destroyed: when the main thread ends the process
// (returning from main, or exit), it first waits for every job that runs or waits to run, jobs
// that those start included, and only then are static objects destroyed; from then on the pool is
// closed and refuses every job. The wait has no limit beyond a few seconds, so work that may still
// run at exit must end by itself (the backend's shutdown stops and waits for the backend's own).
// A process ended from another thread, or by _exit, waits for nothing.
class ThreadPool {
  public:
    static ThreadPool& global();
    // Hands `job` to an idle worker, or starts a new worker for it. When that start fails (a
    // process at its thread limit), nothing is queued: the job is destroyed unrun, the counts stay
    // as they were and the failure ("Failed to start a thread: ...") comes back, so that the
    // caller answers it. After the exit's wait the pool is closed: the job is destroyed unrun and
    // the failure k_pool_closed comes back.
    [[nodiscard]] Status submit(std::move_only_function<void()> job);

    // Number of live worker threads (for tests).
    std::size_t worker_count() const;

    // A seam for tests of thread starts that return late: `hook` runs on the submitting thread
    // each time a new worker's start has returned, before the pool's lock is taken again (the new
    // thread may be running meanwhile). Null removes it. Set while no job is submitted.
    static void set_start_returned_hook(void (*hook)());

  private:
    ThreadPool() = default;
    static ThreadPool* create();
    // The body of a new worker: runs the job it was started for, then serves the queue.
    void first_job_then_serve(std::move_only_function<void()>& job);
    void worker_loop(std::unique_lock<std::mutex>& lock);
    // Counts the end of a job; the caller holds the lock.
    void job_ended();
    // Waits until no job runs or waits (a few seconds at most: a job blocked in the file system
    // does not hold the end of the process), then closes the pool (the process is ending).
    void finish_at_exit();
    friend struct PoolExitWait;

    mutable std::mutex m_mutex;
    std::condition_variable m_work_ready;
    std::condition_variable m_all_done;
    // Jobs handed to idle workers; never longer than m_idle.
    std::deque<std::move_only_function<void()>>* m_queue = nullptr;
    std::size_t m_workers = 0;
    std::size_t m_idle = 0;
    // Jobs submitted and not yet ended: queued, handed to a worker being started, or running.
    std::size_t m_running = 0;
    bool m_closed = false;
};

// What ThreadPool::submit answers once the end of the process has closed the pool.
inline constexpr const char* k_pool_closed = "Failed to start a thread: the process is ending";

// Marks the calling thread, while it lives, as one on which no background task may be started
// (the backend's start-up replay): work that would go to a task runs at once or not at all.
class WithoutRuntime {
  public:
    WithoutRuntime();
    ~WithoutRuntime();
    WithoutRuntime(const WithoutRuntime&) = delete;
    WithoutRuntime& operator=(const WithoutRuntime&) = delete;

  private:
    bool m_previous;
};

// False inside a WithoutRuntime scope of the calling thread.
bool runtime_available();

// Describes an exception that escaped a task: its message, k_allocation_failed for any failed
// allocation, or a fixed text for non-standard exceptions. Callers put their own "<what> task
// panicked: " before it.
std::string describe_panic(std::exception_ptr exception);

// What describe_panic gives for a failed allocation (the standard library's own text).
inline constexpr std::string_view k_allocation_failed = "std::bad_alloc";

// Whether a failure text is a failed allocation passed on: k_allocation_failed alone, or at the
// end of a cause ("...: std::bad_alloc").
[[nodiscard]] bool names_allocation_failure(std::string_view message);

namespace detail {
template <class T> struct TaskState {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Result<std::conditional_t<std::is_void_v<T>, Unit, T>>> outcome;
};
} // namespace detail

// The handle of spawned work. `join` blocks until the work ends and yields its value, or the
// description of the exception that escaped it. Dropping the handle detaches the work.
template <class T> class Task {
  public:
    using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;

    [[nodiscard]] Result<Value> join() {
        std::unique_lock lock(m_state->mutex);
        m_state->finished.wait(lock, [&] { return m_state->done; });
        return std::move(*m_state->outcome);
    }

    bool is_finished() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }

  private:
    template <class F> friend auto spawn(F&& work) -> Task<std::invoke_result_t<std::decay_t<F>&>>;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::TaskState<T>> m_state;
};

// Runs `work` on the global pool and returns its handle. When no thread can take it, `work` is
// destroyed unrun and the handle is finished at once with the failure of ThreadPool::submit.
template <class F> auto spawn(F&& work) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto submitted = ThreadPool::global().submit([state, work = std::forward<F>(work)]() mutable {
        std::optional<Result<typename Task<T>::Value>> outcome;
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                outcome.emplace(Unit{});
            } else {
                outcome.emplace(work());
            }
        } catch (...) {
            outcome.emplace(failure(describe_panic(std::current_exception())));
        }
        {
            std::lock_guard lock(state->mutex);
            state->outcome = std::move(outcome);
            state->done = true;
        }
        state->finished.notify_all();
    });
    if (!submitted) {
        std::lock_guard lock(state->mutex);
        state->outcome.emplace(failure(std::move(submitted.error())));
        state->done = true;
    }
    return Task<T>(std::move(state));
}

// Starts `work` as spawn does; nothing when starting it threw (the caller then does the work
// itself).
template <class F>
auto try_spawn(F&& work) -> std::optional<decltype(spawn(std::forward<F>(work)))> {
    try {
        return spawn(std::forward<F>(work));
    } catch (...) {
        return std::nullopt;
    }
}

// The value of the spawned work in `task`, waited for, and the task let go; nothing when there
// is no task or the work did not run to its end (the caller then does it itself).
template <class T> std::optional<typename Task<T>::Value> join_value(std::optional<Task<T>>& task) {
    if (!task)
        return std::nullopt;
    auto joined = task->join();
    task.reset();
    if (!joined)
        return std::nullopt;
    return std::move(*joined);
}

} // namespace quillora
