/*
 * Takes the lock in two stages: first among this process's threads, through state guarded by
 * m_mutex, then among processes, through a FileLock on the folder. The public lock functions all
 * go through acquire, which builds a Guard once both stages are held; the Guard's destructor
 * undoes them in reverse order and wakes the waiters. Ownership is marked by m_held, not by
 * holding m_mutex, so other threads can still check the state or be stopped while the holder waits
 * for the folder.
 */
#include "platform/fs/cross_process_lock.hpp"

#include <exception>

namespace quillora {

CrossProcessLock::Guard::Guard(CrossProcessLock* owner, FileLock shared)
    : m_owner(owner), m_shared(std::move(shared)),
      m_exceptions_at_lock(std::uncaught_exceptions()) {}

CrossProcessLock::Guard::~Guard() {
    // A moved-from guard has no owner and releases nothing.
    if (!m_owner)
        return;
    // Compared with the count at locking rather than with zero: a guard taken during unwinding (1
    // then, 1 now) does not poison, while an exception thrown under it (0 then, 1 now) does.
    bool poison = std::uncaught_exceptions() > m_exceptions_at_lock;
    m_shared.reset();
    m_owner->release(poison);
}

bool CrossProcessLock::held_by_this_thread() {
    std::lock_guard lock(m_mutex);
    return m_held && m_holder == std::this_thread::get_id();
}

void CrossProcessLock::release(bool poison) {
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_holder = std::thread::id();
        // Poison stays once set; a later normal release does not clear it.
        m_poisoned = m_poisoned || poison;
    }
    m_released.notify_all();
}

Result<CrossProcessLock::Guard> CrossProcessLock::lock() {
    return acquire(Poison::Refuse, nullptr, {});
}

Result<CrossProcessLock::Guard> CrossProcessLock::lock_ignoring_poison() {
    return acquire(Poison::Ignore, nullptr, {});
}

Result<CrossProcessLock::Guard> CrossProcessLock::lock(const WatchReceiver<bool>& stop,
                                                       std::string_view stopped_message) {
    return acquire(Poison::Refuse, &stop, stopped_message);
}

Result<CrossProcessLock::Guard>
CrossProcessLock::lock_ignoring_poison(const WatchReceiver<bool>& stop,
                                       std::string_view stopped_message) {
    return acquire(Poison::Ignore, &stop, stopped_message);
}

Result<CrossProcessLock::Guard> CrossProcessLock::acquire(Poison poison,
                                                          const WatchReceiver<bool>* stop,
                                                          std::string_view stopped_message) {
    // Checked before the wait below, which without a stop signal would never end on the holder's
    // own thread.
    if (held_by_this_thread())
        return failure(k_lock_already_held_message);
    bool stopped = false; // under m_mutex
    // Declared after `stopped`, which its callback writes by reference, so an early return
    // destroys the listener first.
    std::optional<WatchListener<bool>> listener;
    if (stop) {
        listener.emplace(stop->listen([&] {
            std::lock_guard wake(m_mutex);
            stopped = true;
            m_released.notify_all();
        }));
        // A signal already set before this receiver subscribed is not a change it would hear.
        bool raised = stop->current() || stop->is_closed();
        std::lock_guard lock(m_mutex);
        stopped = stopped || raised;
    }
    {
        std::unique_lock lock(m_mutex);
        m_released.wait(lock, [&] { return !m_held || stopped; });
        // Tests m_held rather than `stopped`, so a free lock is taken even when the stop signal is
        // raised.
        if (m_held)
            return failure(std::string(stopped_message));
        if (m_poisoned && poison == Poison::Refuse)
            return failure(k_poisoned_lock_message);
        m_held = true;
        m_holder = std::this_thread::get_id();
    }
    // The in-process part is held from here on: every way out that builds no guard, an exception
    // included (memory running out), gives it back.
    struct InProcessHold {
        CrossProcessLock* owner;
        ~InProcessHold() {
            if (owner)
                owner->release(false);
        }
    } hold{this};
    listener.reset();
    Result<std::optional<FileLock>> shared = take_folder_lock(stop);
    // An error carries its own text, while an empty optional means the wait was stopped. Either
    // way `hold` releases the in-process part without poisoning it.
    if (!shared || !*shared) {
        if (!shared)
            return failure(std::move(shared).error());
        return failure(std::string(stopped_message));
    }
    // The Guard does the release from here on; an armed `hold` would free the in-process part
    // while the Guard still counts as holding it.
    hold.owner = nullptr;
    return Guard(this, std::move(**shared));
}

Result<std::optional<FileLock>>
CrossProcessLock::take_folder_lock(const WatchReceiver<bool>* stop) const {
    try {
        if (stop)
            return FileLock::acquire_or_cancel(m_folder, *stop);
        auto shared = FileLock::acquire(m_folder);
        if (!shared)
            return failure(std::move(shared).error());
        return std::optional<FileLock>(std::move(*shared));
    } catch (const std::exception& error) {
        return failure(error.what());
    }
}

} // namespace quillora
