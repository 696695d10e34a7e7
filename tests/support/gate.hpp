#pragma once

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
        return m_changed.wait_for(lock, limit, [&] { return m_open; });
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

} // namespace quillora::testing
