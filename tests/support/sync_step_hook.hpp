#pragma once

#include "core/sync/sync_hooks.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quillora::testing {

// Runs `action` once, at the `occurrence`-th time the sync step `step` is reached; the hook is
// removed when this goes. One at a time.
class StepHook {
  public:
    StepHook(std::string step, int occurrence, std::function<void()> action) {
        sync::set_sync_step_hook([=, seen = 0](std::string_view at) mutable {
            if (at == step && ++seen == occurrence)
                action();
        });
    }
    ~StepHook() { sync::set_sync_step_hook({}); }
    StepHook(const StepHook&) = delete;
    StepHook& operator=(const StepHook&) = delete;
};

} // namespace quillora::testing
