#include "core/backend/backend.hpp"

#include "core/backend/leftover_sweep.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/application_recovery.hpp"
#include "core/proposals/scratch_repository.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/turn_review.hpp"
#include "core/skills/skill_folders.hpp"
#include "core/skills/skill_staging.hpp"
#include "core/skills/skills_installer.hpp"
#include "core/sync/sync_leftovers.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/runtime/thread_pool.hpp"

namespace quillora {

namespace {

// Finishes what an earlier run (of this or another instance) left unfinished: acceptance intents
// and interrupted proposal applications.
// Operations that need it wait until it has run; its lock waits end at the shutdown, and a
// shutdown that has begun skips what has not started.
void recover_unfinished_work(const Backend& backend) {
    auto& start_up = backend->start_up;
    start_up.recovery_thread = std::this_thread::get_id();
    struct Opened {
        StartUpWork& start_up;
        ~Opened() {
            start_up.recovery_thread = std::thread::id();
            start_up.recovered.open();
        }
    } opened{start_up};
    // Nothing started here outlives the recovery as a background task of its own.
    WithoutRuntime replay;
    auto shutdown = backend.shutdown_check();
    if (shutdown.raised())
        return;
    scan_accept_intents(backend);
    if (shutdown.raised())
        return;
    if (auto guard = lock_projects(backend))
        (void)recover_interrupted_application(backend, *guard);
    // A restore stopped half-way is not settled here, where every project would be read and one
    // on a file system that stopped answering would hold up every command: each history step
    // settles its own project's first, under its history lock (settle_interrupted_restore).
}

// Brings each stored review up to date, one job per project, so that a project on a file system
// that stopped answering (or a very large one) holds up only its own review: no command waits
// for these. Each hears the shutdown between the files it reads.
void start_review_refreshes(const Backend& backend) {
    auto shutdown = backend.shutdown_check();
    for (auto& project_id : stored_review_projects(backend)) {
        if (shutdown.raised())
            return;
        (void)backend->start_up.jobs.start([backend, project_id = std::move(project_id)] {
            // Like the recovery: nothing started here outlives the job.
            WithoutRuntime refresh;
            auto shutdown = backend.shutdown_check();
            ScanStop stop(shutdown.callback());
            if (!shutdown.raised())
                (void)update_turn_review(backend, project_id);
        });
    }
}

// Settles what the sync commands of a killed run left (their intents in the data folder, their
// temporary zips), as a background job of its own.
void start_sync_settling(const Backend& backend) {
    (void)backend->start_up.jobs.start([data = backend->data, temp = backend->temp,
                                        started = std::chrono::system_clock::now(),
                                        shutdown = backend.shutdown_check()] {
        sync::settle_sync_leftovers(data, temp, started, shutdown);
    });
}

// The start-up's replays and sweeps (the skills temporaries and staging folders a stopped or
// killed run left), each a background job that the shutdown waits for a short while.
void start_start_up_work(const Backend& backend) {
    auto& jobs = backend->start_up.jobs;
    bool recovering = jobs.start([backend] {
        recover_unfinished_work(backend);
        start_review_refreshes(backend);
    });
    // No thread could take the recovery: it is left to the next start rather than awaited by
    // every command.
    if (!recovering)
        backend->start_up.recovered.open();
    (void)jobs.start([temp = backend->temp, skills = skills_root(backend, std::nullopt),
                      shutdown = backend.shutdown_check()] {
        remove_abandoned_install_folders(temp, shutdown);
        settle_abandoned_skill_staging(skills, shutdown);
    });
    // What killed runs left in the data, home and project folders, by its exact shape; only what
    // was last written before this start.
    (void)jobs.start([backend, started = file_clock_now()] { sweep_leftovers(backend, started); });
    start_sync_settling(backend);
    // Scratch merge repositories no merge will use again, and those a kill cut while made.
    (void)jobs.start([backend] {
        WithoutRuntime sweep;
        remove_stale_merge_repositories(backend, backend.shutdown_check());
    });
}

} // namespace

Result<Backend> create_backend(BackendPaths paths, std::shared_ptr<EventSink> events,
                               std::shared_ptr<HostMessages> host) {
    if (!paths.data.is_absolute() || !paths.home.is_absolute() || !paths.temp.is_absolute())
        return failure("Backend paths must be absolute");
    TRY(create_folders(paths.data));
    TRY(create_folders(paths.temp));

    auto state = std::make_shared<BackendState>();
    state->data = std::move(paths.data);
    state->home = std::move(paths.home);
    state->temp = std::move(paths.temp);
    state->events = std::move(events);
    state->host = std::move(host);
    Backend backend(std::move(state));

    start_start_up_work(backend);
    return backend;
}

Status emit_codex_event(const Backend& backend, nlohmann::json value) {
    try {
        (void)value.dump();
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
    backend->events->emit(events::Codex{std::move(value)});
    return {};
}

Status emit_project_review(const Backend& backend, nlohmann::json arguments) {
    auto found = arguments.find("projectId");
    if (found == arguments.end() || !found->is_string())
        return failure("Missing project ID");
    backend->events->emit(events::Review{found->get<std::string>()});
    return {};
}

Status ensure_directory(const Backend& backend, const std::filesystem::path& folder,
                        const std::filesystem::path& enclosing_folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return failure(
            backend->host->cannot_create_message(folder.string(), enclosing_folder.string()));
    return {};
}

} // namespace quillora
