/*
 * Holds one hook for the whole process, made on first use; sync_step calls it, or does nothing
 * while it is empty.
 */
#include "core/sync/sync_hooks.hpp"

namespace quillora::sync {

namespace {
SyncStepHook& hook() {
    static SyncStepHook instance;
    return instance;
}
} // namespace

void set_sync_step_hook(SyncStepHook step_hook) {
    hook() = std::move(step_hook);
}

void sync_step(std::string_view step) {
    if (hook())
        hook()(step);
}

} // namespace quillora::sync
