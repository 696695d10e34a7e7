#pragma once

#include "platform/result.hpp"

#include <exception>
#include <mutex>
#include <utility>

namespace quillora {

inline constexpr const char* k_poisoned_lock_message = "poisoned lock: another task failed inside";

// A plain mutex over `T` for short critical sections, never held across a wait. A guard that is
// released while an exception escapes through it poisons the mutex; later `lock` calls then fail
// with k_poisoned_lock_message, while `lock_ignoring_poison` carries on with the data.
// Thread-safe.
template <class T = Unit> class PoisonMutex {
  public:
    class Guard {
      public:
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard(Guard&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_lock(std::move(other.m_lock)),
              m_exceptions_at_lock(other.m_exceptions_at_lock) {}
        ~Guard() {
            if (m_owner && std::uncaught_exceptions() > m_exceptions_at_lock)
                m_owner->m_poisoned = true;
        }
        T& operator*() const { return m_owner->m_value; }
        T* operator->() const { return &m_owner->m_value; }

      private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner), m_lock(std::move(lock)),
              m_exceptions_at_lock(std::uncaught_exceptions()) {}
        PoisonMutex* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_lock;
    };

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : m_value(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    [[nodiscard]] Result<Guard> lock() {
        std::unique_lock lock(m_mutex);
        if (m_poisoned)
            return failure(k_poisoned_lock_message);
        return Guard(this, std::move(lock));
    }

    [[nodiscard]] Guard lock_ignoring_poison() { return Guard(this, std::unique_lock(m_mutex)); }

    bool is_poisoned() const {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

  private:
    mutable std::mutex m_mutex;
    bool m_poisoned = false;
    T m_value{};
};

} // namespace quillora
