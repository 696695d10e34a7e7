#pragma once

#include "core/agent/agent_state.hpp"
#include "core/backend/backend_event.hpp"
#include "core/backend/project_gates.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/backend/start_up_jobs.hpp"
#include "core/latex/latex_service.hpp"
#include "core/proposals/proposal_owners.hpp"
#include "platform/result.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/latch.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/poison_mutex.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/runtime/watch.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace quillora {

// The three folders the core works in; all absolute.
struct BackendPaths {
    std::filesystem::path data;
    std::filesystem::path home;
    std::filesystem::path temp;
};

// Operation accounting (see begin_operation).
struct Lifecycle {
    std::size_t active = 0;
    bool shutting_down = false;
    bool shut_down = false;
};

// What the start-up leaves running in the background (see create_backend): first the listing of
// the projects that have start-up steps of their own (an acceptance intent, an interrupted
// application or turn, a stored review), whose gates it closes, and what the data folder alone
// holds; operations wait for that (begin_operation). Then each such project's steps, one job per
// project, which that project's commands wait for (begin_project_operation), and the sweep of
// abandoned temporaries. The shutdown waits a short while for `jobs` to hear it, and leaves
// behind any that does not.
struct StartUpWork {
    Latch recovered;                                // open once the listing has run or stopped
    std::atomic<std::thread::id> recovery_thread{}; // the thread running it, while it runs
    ProjectGates gates;
    StartUpJobs jobs;
};

// The one record behind every Backend handle. Every field is safe for concurrent use; fields are
// released in declaration order.
struct BackendState {
    std::filesystem::path data;
    std::filesystem::path home;
    std::filesystem::path temp;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<HostMessages> host;
    AgentState agent;
    LatexService latex;
    Watch<bool> shutdown{false};
    AsyncMutex<> template_preview_lock{LockOrder::Arrival};
    PoisonMutex<Lifecycle> lifecycle;
    Notify operations_idle;
    AsyncMutex<> shutdown_lock;
    PoisonMutex<> projects_lock;
    ProposalOwners proposal_owners; // the proposals whose turn this backend runs
    StartUpWork start_up;
};

// A cheap shared handle to the core: every copy refers to the same state. Built once per process
// by create_backend.
class Backend {
  public:
    BackendState* operator->() const { return m_state.get(); }
    BackendState& state() const { return *m_state; }

    // A receiver of the shutdown signal that has seen its current value.
    WatchReceiver<bool> subscribe_shutdown() const { return m_state->shutdown.subscribe(); }
    // The check that work asks between its steps.
    ShutdownCheck shutdown_check() const { return ShutdownCheck(subscribe_shutdown()); }

  private:
    friend Result<Backend> create_backend(BackendPaths, std::shared_ptr<EventSink>,
                                          std::shared_ptr<HostMessages>);
    explicit Backend(std::shared_ptr<BackendState> state) : m_state(std::move(state)) {}
    std::shared_ptr<BackendState> m_state;
};

// Checks the folders and creates the data and temporary folders, then returns at once: the work
// that an earlier run left unfinished is finished in the background (waiting, without keeping
// anyone from answering, while another instance holds the data folder's lock). Its first step
// reads the data folder alone and lists the projects with steps of their own; operations wait
// for it (begin_operation). Each listed project's steps (its acceptance intent, its interrupted
// applications and turns, the refresh of its stored review) then run as a job of its own, which
// that project's commands wait for (begin_project_operation): a project on a stalled file system
// holds up only its own commands. Abandoned install temporaries are swept in the background too.
// All stop at the shutdown, which waits for them only a short while; what is left is the next
// start's. Called once by the host's start-up, on its main thread.
[[nodiscard]] Result<Backend> create_backend(BackendPaths paths, std::shared_ptr<EventSink> events,
                                             std::shared_ptr<HostMessages> host);

// Sends a "codex-event" with `value`; fails with the serialiser's message when it has no JSON
// form.
[[nodiscard]] Status emit_codex_event(const Backend& backend, nlohmann::json value);

// Sends a "project-review" for the string "projectId" of `arguments`; "Missing project ID" when
// there is none.
[[nodiscard]] Status emit_project_review(const Backend& backend, nlohmann::json arguments);

// Creates `folder` with its parents; a failure returns the host's message for the folder.
[[nodiscard]] Status ensure_directory(const Backend& backend, const std::filesystem::path& folder,
                                      const std::filesystem::path& enclosing_folder);

} // namespace quillora
