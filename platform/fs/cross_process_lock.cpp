#include "platform/fs/cross_process_lock.hpp"

namespace quillora {

CrossProcessLock::Guard::~Guard() {
    // The holder is forgotten before the mutex is released, while no other thread can take it.
    if (m_owner)
        m_owner->m_holder.store(std::thread::id(), std::memory_order_relaxed);
}

bool CrossProcessLock::held_by_this_thread() const {
    return m_holder.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

Result<CrossProcessLock::Guard> CrossProcessLock::lock() {
    if (held_by_this_thread())
        return failure(k_lock_already_held_message);
    return finish_locking(TRY(m_mutex.lock()));
}

Result<CrossProcessLock::Guard> CrossProcessLock::lock_ignoring_poison() {
    if (held_by_this_thread())
        return failure(k_lock_already_held_message);
    return finish_locking(m_mutex.lock_ignoring_poison());
}

Result<CrossProcessLock::Guard> CrossProcessLock::finish_locking(PoisonMutex<>::Guard local) {
    auto shared = TRY(FileLock::acquire(m_folder));
    m_holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return Guard(this, std::move(local), std::move(shared));
}

} // namespace quillora
