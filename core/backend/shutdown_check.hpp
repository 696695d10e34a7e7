#pragma once

#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <functional>
#include <utility>

namespace quillora {

// The failure of work that the backend's shutdown stopped, and of an operation refused once the
// shutdown has begun.
inline constexpr const char* k_shutting_down = "Backend is shutting down";

// How work asks, between its steps, whether the backend's shutdown has begun. Made from the
// backend's signal (Backend::shutdown_check) or, for tests and adapters, from any check; a
// default-made one never fires (work run without a backend). Waits that must wake at the
// shutdown take a receiver of the signal instead. Copyable; raised() may be asked from several
// threads at once.
class ShutdownCheck {
  public:
    ShutdownCheck() = default;
    explicit ShutdownCheck(WatchReceiver<bool> signal)
        : m_raised(
              [signal = std::move(signal)] { return signal.current() || signal.is_closed(); }) {}
    explicit ShutdownCheck(std::function<bool()> raised) : m_raised(std::move(raised)) {}

    // Whether the shutdown has begun (or the backend is gone).
    [[nodiscard]] bool raised() const { return m_raised && m_raised(); }

    // Fails with k_shutting_down once raised(): `TRY(shutdown.status());` before each step.
    [[nodiscard]] Status status() const {
        if (raised())
            return failure(k_shutting_down);
        return {};
    }

    // raised() as the callback that the platform's cancellable work takes (HTTP requests,
    // unpacking, tree removal); empty when the check never fires.
    [[nodiscard]] const std::function<bool()>& callback() const { return m_raised; }

  private:
    std::function<bool()> m_raised;
};

} // namespace quillora
