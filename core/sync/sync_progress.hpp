#pragma once

#include "platform/json/json_store.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quillora::sync {

// The payload of "quillora-sync-progress". Stages: "pack", "upload", "download", "extract",
// "done".
struct SyncProgress {
    std::string stage;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
};

OrderedJson to_json(const SyncProgress& progress);

// Where progress events go: the shell sends them to every window through the application
// handle. Called from any thread; must not block. May be empty (events are dropped).
using ProgressEmitter = std::function<void(const SyncProgress&)>;

// Sends one progress event; a failure to emit is ignored.
void emit_sync_progress(const ProgressEmitter& emitter, std::string_view stage,
                        std::uint64_t received, std::uint64_t total);

// Limits a stage's events to one per interval; the first call is always due. Not thread-safe.
class ProgressThrottle {
  public:
    explicit ProgressThrottle(std::chrono::milliseconds interval = std::chrono::milliseconds(150))
        : m_interval(interval), m_last(std::chrono::steady_clock::now() - std::chrono::seconds(1)) {
    }
    // True (and the clock restarts) when the interval has passed since the last due event.
    bool due() {
        auto now = std::chrono::steady_clock::now();
        if (now - m_last < m_interval)
            return false;
        m_last = now;
        return true;
    }

  private:
    std::chrono::milliseconds m_interval;
    std::chrono::steady_clock::time_point m_last;
};

} // namespace quillora::sync
