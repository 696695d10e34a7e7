#include "core/backend/start_up_jobs.hpp"

#include "platform/runtime/thread_pool.hpp"

namespace quillora {

namespace {

// Counts one job while it lives: made when the job is started, released with the job, whether it
// ran or was dropped unrun.
template <class Count> class Running {
  public:
    explicit Running(std::shared_ptr<Count> count) : m_count(std::move(count)) {
        std::lock_guard lock(m_count->mutex);
        ++m_count->running;
    }
    Running(Running&& other) noexcept = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Running& operator=(Running&&) = delete;
    ~Running() {
        if (!m_count)
            return;
        {
            std::lock_guard lock(m_count->mutex);
            --m_count->running;
        }
        m_count->idle.notify_all();
    }

  private:
    std::shared_ptr<Count> m_count;
};

} // namespace

StartUpJobs::StartUpJobs() : m_count(std::make_shared<Count>()) {}

bool StartUpJobs::start(std::move_only_function<void()> job) {
    auto task = spawn([running = Running<Count>(m_count), job = std::move(job)]() mutable {
        job();
        auto ended = std::move(running); // counted out as soon as the job has run
    });
    if (!task.is_finished())
        return true;
    return task.join().has_value();
}

bool StartUpJobs::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(m_count->mutex);
    return m_count->idle.wait_until(lock, deadline, [&] { return m_count->running == 0; });
}

void StartUpJobs::wait() const {
    std::unique_lock lock(m_count->mutex);
    m_count->idle.wait(lock, [&] { return m_count->running == 0; });
}

bool StartUpJobs::idle() const {
    std::lock_guard lock(m_count->mutex);
    return m_count->running == 0;
}

} // namespace quillora
