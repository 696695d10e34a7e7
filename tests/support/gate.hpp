#pragma once

#include "tests/support/patience.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quillora::testing {

// A gate that a loopback route or a step hook blocks on until the test opens it; opened once,
// every waiter goes on then. Thread-safe.
class Gate {
  public:
    // True once open; false when `limit` ran out first.
    bool wait_open(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patient(limit), [&] { return m_open; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// Holds the first caller of hold_first() (a step hook at the step a test stops) until the test
// releases it, or for a minute at most; later callers go on at once. Release it before the run
// it holds is waited for. Thread-safe.
class FirstHold {
  public:
    FirstHold() = default;
    ~FirstHold() { release(); }
    FirstHold(const FirstHold&) = delete;
    FirstHold& operator=(const FirstHold&) = delete;

    void hold_first() {
        if (m_taken.exchange(true))
            return;
        m_reached.open();
        m_released.wait_open(std::chrono::minutes(1));
    }
    // True once the first caller is held; false when a minute ran out first.
    bool reached() { return m_reached.wait_open(std::chrono::minutes(1)); }
    void release() { m_released.open(); }

  private:
    std::atomic<bool> m_taken{false};
    Gate m_reached;
    Gate m_released;
};

} // namespace quillora::testing
