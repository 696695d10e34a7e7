#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace quillora {

// The start-up's background jobs (replays and sweeps), counted while they run or wait to run so
// that the shutdown can wait for them, for a bounded time: a job stuck in a file system that
// stopped answering is left behind rather than waited for. Thread-safe; jobs may start jobs.
class StartUpJobs {
  public:
    StartUpJobs();

    // Runs `job` on the pool. False when no thread could take it: the job has not run and never
    // will.
    [[nodiscard]] bool start(std::move_only_function<void()> job);

    // Waits until every started job has ended (true) or `deadline` has passed (false).
    [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline) const;

    // Waits, without a limit, until every started job has ended (for tests).
    void wait() const;

    // Whether no started job runs or waits to run.
    [[nodiscard]] bool idle() const;

  private:
    struct Count {
        std::mutex mutex;
        std::condition_variable idle;
        std::size_t running = 0;
    };
    // Shared with the jobs, which may outlive the backend that started them.
    std::shared_ptr<Count> m_count;
};

} // namespace quillora
