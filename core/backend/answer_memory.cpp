#include "core/backend/answer_memory.hpp"

#include "platform/runtime/free_memory.hpp"
#include "platform/runtime/memory_account.hpp"

#include <atomic>
#include <memory>

namespace quillora {

namespace {

// A room this large is worth handing the allocator's free blocks back for.
constexpr std::size_t k_large_room_bytes = std::size_t(64) << 20;

} // namespace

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
    // A large room is taken on a heap that keeps no more than half of it free: the free blocks
    // that work before it left in the allocator's heaps would otherwise be held beside it, past
    // what the account counts.
    if (bytes >= k_large_room_bytes)
        release_free_memory_over(bytes / 2);
    return std::move(*charge);
}

} // namespace quillora
