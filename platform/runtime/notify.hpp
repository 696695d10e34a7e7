#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillora {

// A wake-up signal that stores at most one pending wake-up. `notify_one` wakes one waiter, or,
// with nobody waiting, leaves the wake-up pending so that the next `wait` returns at once.
// Thread-safe.
class Notify {
  public:
    void notify_one() {
        {
            std::lock_guard lock(m_mutex);
            m_permit = true;
        }
        m_condition.notify_one();
    }

    // Blocks until a wake-up is available and consumes it.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_condition.wait(lock, [&] { return m_permit; });
        m_permit = false;
    }

    // As `wait`, giving up at the deadline. Returns whether a wake-up was consumed.
    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_mutex);
        if (!m_condition.wait_until(lock, deadline, [&] { return m_permit; }))
            return false;
        m_permit = false;
        return true;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_permit = false;
};

} // namespace quillora
