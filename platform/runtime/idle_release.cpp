#include "platform/runtime/idle_release.hpp"

#include "platform/runtime/free_memory.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace quillora {

namespace {

struct InFlight {
    std::mutex mutex;
    std::size_t running = 0;
    // The least free amount of the releases put off: the smallest asked for.
    std::optional<std::size_t> put_off;
};

InFlight& in_flight() {
    // Never destroyed: a command may end while the process's statics go.
    static auto* state = new InFlight();
    return *state;
}

} // namespace

CommandInFlight::CommandInFlight() {
    auto& state = in_flight();
    std::lock_guard lock(state.mutex);
    ++state.running;
}

CommandInFlight::~CommandInFlight() {
    auto& state = in_flight();
    std::optional<std::size_t> due;
    {
        std::lock_guard lock(state.mutex);
        if (--state.running == 0)
            due = std::exchange(state.put_off, std::nullopt);
    }
    if (due)
        release_free_memory_over(*due);
}

void release_free_memory_when_idle(std::size_t least) {
    auto& state = in_flight();
    {
        std::lock_guard lock(state.mutex);
        if (state.running > 0) {
            state.put_off = std::min(state.put_off.value_or(least), least);
            return;
        }
    }
    release_free_memory_over(least);
}

bool command_in_flight() {
    auto& state = in_flight();
    std::lock_guard lock(state.mutex);
    return state.running > 0;
}

} // namespace quillora
