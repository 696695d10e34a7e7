#include "core/backend/lifecycle.hpp"
#include "core/backend/start_up_waits.hpp"

#include "core/agent/sessions.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/turn_review.hpp"

#include <map>
#include <mutex>
#include <string>

namespace quillora {

OperationGuard::~OperationGuard() {
    if (!m_backend)
        return;
    auto& state = m_backend->state();
    {
        auto lifecycle = state.lifecycle.lock_ignoring_poison();
        --lifecycle->active;
        if (lifecycle->active == 0)
            state.operations_idle.notify_one();
    }
    m_backend.reset();
}

Result<OperationGuard> begin_operation(const Backend& backend, StartUpRecovery recovery) {
    auto& start_up = backend->start_up;
    if (recovery == StartUpRecovery::Awaited && !start_up.recovered.is_open() &&
        start_up.recovery_thread.load() != std::this_thread::get_id() &&
        !start_up.recovered.wait_unless(backend.subscribe_shutdown()))
        return failure(k_shutting_down);
    auto lifecycle = TRY(backend->lifecycle.lock());
    if (lifecycle->shutting_down)
        return failure(k_shutting_down);
    ++lifecycle->active;
    return OperationGuard(backend);
}

Result<OperationGuard> begin_project_operation(const Backend& backend,
                                               std::string_view project_id) {
    // Once begin_operation has waited for the start-up's first steps, the gate of every project
    // with steps of its own is closed.
    if (auto guard = begin_operation(backend);
        !guard || !backend->start_up.gates.is_closed(project_id))
        return guard;
    // The operation is not counted as open while it waits: the shutdown does not wait for a
    // command that has not begun. Its wait is counted as the gate's (start_up_gate_waiters).
    TRY(await_project_start_up(backend, project_id));
    return begin_operation(backend);
}

Result<OperationGuard> begin_sync_folder_operation(const Backend& backend,
                                                   std::string_view folder) {
    return begin_project_operation(backend, sync_folder_gate(folder));
}

namespace {

// The threads waiting in await_project_start_up, by gate.
struct GateWaiters {
    std::mutex mutex;
    std::map<std::string, std::size_t, std::less<>> waiting;
};
GateWaiters& gate_waiters() {
    static GateWaiters waiters;
    return waiters;
}

} // namespace

Status await_project_start_up(const Backend& backend, std::string_view project_id) {
    if (!backend->start_up.gates.is_closed(project_id))
        return {};
    auto& waiters = gate_waiters();
    {
        std::lock_guard lock(waiters.mutex);
        ++waiters.waiting[std::string(project_id)];
    }
    bool opened = backend->start_up.gates.wait_unless(project_id, backend.subscribe_shutdown());
    {
        std::lock_guard lock(waiters.mutex);
        auto found = waiters.waiting.find(project_id);
        if (--found->second == 0)
            waiters.waiting.erase(found);
    }
    if (!opened)
        return failure(k_shutting_down);
    return {};
}

std::size_t start_up_gate_waiters(std::string_view gate) {
    auto& waiters = gate_waiters();
    std::lock_guard lock(waiters.mutex);
    auto found = waiters.waiting.find(gate);
    return found == waiters.waiting.end() ? 0 : found->second;
}

Status await_template_destination(const Backend& backend, std::string_view folder) {
    return await_project_start_up(backend, template_destination_gate(folder));
}

namespace {

// How long the shutdown waits for the start-up's jobs to hear it.
constexpr std::chrono::milliseconds k_start_up_stop_wait{500};

void wait_for_operations(BackendState& state) {
    for (;;) {
        {
            auto lifecycle = state.lifecycle.lock_ignoring_poison();
            if (lifecycle->active == 0)
                return;
        }
        // A close between the read above and this wait leaves its wake-up pending.
        state.operations_idle.wait();
    }
}

void stop_agent(const Backend& backend, const std::shared_ptr<AgentClient>& client) {
    auto turns = client->running_turns();
    std::map<std::string, std::string> running = turns ? std::move(*turns) : decltype(running){};
    for (const auto& [thread_id, turn_id] : running) {
        if (auto sessions = load_sessions(backend)) {
            for (const auto& session : *sessions) {
                if (session.id == thread_id) {
                    (void)mark_proposals_cancelled(backend, session.project_id, thread_id);
                    break;
                }
            }
        }
        auto deadline = std::chrono::steady_clock::now() + backend->agent.limits.interrupt_limit;
        (void)client->request("turn/interrupt", {{"threadId", thread_id}, {"turnId", turn_id}},
                              deadline);
    }
    client->terminate_and_wait();
    if (auto sessions = load_sessions(backend)) {
        for (const auto& session : *sessions) {
            (void)end_thread_proposals(backend, session.project_id, session.id,
                                       ThreadEnd::Interrupted);
            (void)update_turn_review(backend, session.project_id);
        }
    }
}

} // namespace

void shutdown_backend(const Backend& backend) {
    auto& state = backend.state();
    auto shutdown_guard = state.shutdown_lock.lock();
    {
        auto lifecycle = state.lifecycle.lock_ignoring_poison();
        if (lifecycle->shut_down)
            return;
        lifecycle->shutting_down = true;
    }
    state.shutdown.send(true);
    state.latex.stop_preloads();
    wait_for_operations(state);
    // The start-up's jobs and the SyncTeX preloads stop at their next step; one stuck in a file
    // system that stopped answering is left behind (the start-up's work is the next start's).
    auto stopped_by = std::chrono::steady_clock::now() + k_start_up_stop_wait;
    (void)state.start_up.jobs.wait_until(stopped_by);
    (void)state.latex.wait_preloads(stopped_by);

    std::shared_ptr<AgentClient> client;
    {
        auto slot = state.agent.client_slot.lock();
        client = std::exchange(*slot, nullptr);
    }
    if (client) {
        stop_agent(backend, client);
        client.reset();
    }

    std::vector<Task<void>> background;
    {
        auto tasks = state.agent.background_tasks.lock_ignoring_poison();
        background = std::exchange(*tasks, {});
    }
    for (auto& task : background)
        (void)task.join();

    state.latex.clear_builds();
    state.lifecycle.lock_ignoring_poison()->shut_down = true;
}

} // namespace quillora
