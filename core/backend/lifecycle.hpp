#pragma once

#include "core/backend/backend.hpp"

#include <optional>
#include <string_view>

namespace quillora {

// Whether an operation needs the start-up's first step (which lists the projects with start-up
// steps of their own and closes their gates) to have run: every one that reads or changes the
// stores of the data folder, the projects or their histories does. The others (the skills
// commands, the uv tool) start while another instance holds the data folder's lock.
enum class StartUpRecovery { Awaited, NotNeeded };

// One open operation of the backend; closes it exactly once when released. Move-only; it may
// travel into a spawned task with the work it guards.
class OperationGuard {
  public:
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    OperationGuard(OperationGuard&& other) noexcept : m_backend(std::move(other.m_backend)) {
        other.m_backend.reset();
    }
    OperationGuard& operator=(OperationGuard&&) = delete;
    ~OperationGuard();

    const Backend& backend() const { return *m_backend; }

  private:
    friend Result<OperationGuard> begin_operation(const Backend& backend, StartUpRecovery recovery);
    explicit OperationGuard(Backend backend) : m_backend(std::move(backend)) {}
    std::optional<Backend> m_backend;
};

// Opens an operation: "Backend is shutting down" once shutdown has begun, the poisoned-lock text
// when the lifecycle lock was left poisoned. Unless told that it does not need it, it first waits
// for the start-up's first step (not counted as open meanwhile); the shutdown ends that wait with
// "Backend is shutting down". The recovery's own thread never waits for itself. Any thread.
[[nodiscard]] Result<OperationGuard>
begin_operation(const Backend& backend, StartUpRecovery recovery = StartUpRecovery::Awaited);

// Opens an operation on the project `project_id`, as begin_operation, after that project's own
// start-up steps (the replay of what an earlier run left unfinished in it, the refresh of its
// stored review) have ended; other projects' steps hold nothing up. The shutdown ends the wait
// with "Backend is shutting down". Any thread.
[[nodiscard]] Result<OperationGuard> begin_project_operation(const Backend& backend,
                                                             std::string_view project_id);

// Runs `routine` inside one operation of the backend: the refusal of begin_operation, or the
// routine's result with the operation closed after it.
template <class Routine>
auto within_operation(const Backend& backend, StartUpRecovery recovery, Routine&& routine)
    -> decltype(routine()) {
    auto guard = begin_operation(backend, recovery);
    if (!guard)
        return std::unexpected(std::move(guard).error());
    return routine();
}
template <class Routine>
auto within_operation(const Backend& backend, Routine&& routine) -> decltype(routine()) {
    return within_operation(backend, StartUpRecovery::Awaited, std::forward<Routine>(routine));
}

// Runs `routine` inside one operation on the project `project_id` (begin_project_operation).
template <class Routine>
auto within_project_operation(const Backend& backend, std::string_view project_id,
                              Routine&& routine) -> decltype(routine()) {
    auto guard = begin_project_operation(backend, project_id);
    if (!guard)
        return std::unexpected(std::move(guard).error());
    return routine();
}

// Stops the backend: refuses new operations, sets the shutdown signal, waits (without a limit)
// for every open operation to close, interrupts the agent's running turns and stops the agent
// program, waits for background tasks and the start-up's work and forgets the last builds. Only the
// first call works; later ones (also concurrent ones) return when it is done. Blocks the calling
// thread.
void shutdown_backend(const Backend& backend);

} // namespace quillora
