#include "core/backend/answer_memory.hpp"

#include "platform/runtime/memory_account.hpp"

#include <atomic>
#include <memory>

namespace quillora {

Result<KeptWhileWritten> reserve_answer_memory(const ShutdownCheck& stop, std::size_t bytes) {
    auto charge = TRY(reserve_memory(stop, bytes));
    return KeptWhileWritten(std::make_shared<MemoryAccount::Charge>(std::move(charge)));
}

Result<MemoryAccount::Charge> reserve_memory(const ShutdownCheck& stop, std::size_t bytes) {
    MemoryAccount& account = MemoryAccount::process();
    // Set by the stop's signal, which then wakes the wait; the wait never asks the signal itself
    // while it holds the account's lock.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto listener = stop.listen([stopped, &account] {
        stopped->store(true);
        account.wake_waiters();
    });
    if (stop.raised())
        return failure(k_shutting_down);
    auto charge = account.reserve(bytes, *stopped);
    if (!charge)
        return failure(k_shutting_down);
    return std::move(*charge);
}

} // namespace quillora
