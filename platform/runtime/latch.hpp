#pragma once

#include "platform/runtime/watch.hpp"

#include <condition_variable>
#include <mutex>

namespace quillora {

// A gate that is closed until `open` is called once and stays open from then on. Waiters can race
// it against a watched signal. Thread-safe.
class Latch {
  public:
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }

    bool is_open() const {
        std::lock_guard lock(m_mutex);
        return m_open;
    }

    // Blocks until the latch is open.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_opened.wait(lock, [&] { return m_open; });
    }

    // Blocks until the latch is open (true) or `stop` is true or its sender is gone (false), also
    // when that was so before the call; an open latch wins.
    bool wait_unless(const WatchReceiver<bool>& stop) {
        bool stopped = false; // under m_mutex
        auto listener = stop.listen([&] {
            std::lock_guard wake(m_mutex);
            stopped = true;
            m_opened.notify_all();
        });
        bool raised = stop.current() || stop.is_closed();
        std::unique_lock lock(m_mutex);
        stopped = stopped || raised;
        m_opened.wait(lock, [&] { return m_open || stopped; });
        return m_open;
    }

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

} // namespace quillora
