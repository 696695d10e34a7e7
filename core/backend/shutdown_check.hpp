#pragma once

#include "platform/result.hpp"
#include "platform/runtime/watch.hpp"

#include <functional>
#include <optional>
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
        : m_signal(signal), m_raised([signal = std::move(signal)] {
              return signal.current() || signal.is_closed();
          }) {}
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

    // Calls `wake` whenever the signal this check was made from changes or goes, for as long as
    // the registration lives: a wait raced against the shutdown registers first, then asks
    // raised(), and then waits until `wake` has run. `wake` runs on the thread that raises the
    // signal, with the signal's lock held: it must be short, and the waiter must never ask
    // raised() while holding a lock that `wake` takes. Nothing for a check made from a plain
    // function (or a default one): it has no wake-up of its own.
    [[nodiscard]] std::optional<WatchListener<bool>> listen(std::function<void()> wake) const {
        if (!m_signal)
            return std::nullopt;
        return m_signal->listen(std::move(wake));
    }

  private:
    std::optional<WatchReceiver<bool>> m_signal;
    std::function<bool()> m_raised;
};

} // namespace quillora
