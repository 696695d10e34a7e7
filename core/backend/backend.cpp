#include "core/backend/backend.hpp"

#include "core/backend/leftover_sweep.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/backend/state_store.hpp"
#include "core/backend/step_marker_sweep.hpp"
#include "core/history/history_state.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/rename_record.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/application_recovery.hpp"
#include "core/proposals/scratch_repository.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/turn_review.hpp"
#include "core/review/undo_intent.hpp"
#include "core/skills/skill_folders.hpp"
#include "core/skills/skill_staging.hpp"
#include "core/skills/skills_installer.hpp"
#include "core/sync/link_leftovers.hpp"
#include "core/sync/project_download.hpp"
#include "core/sync/redownload_settle.hpp"
#include "core/sync/sync_leftovers.hpp"
#include "core/sync/temp_zip.hpp"
#include "core/templates/template_record.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/json/json_text_size.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace quillora {

namespace {

// The start-up steps of one project, as its listing found them.
struct ProjectSteps {
    bool rename = false;    // a rename of the project a kill cut
    bool undo = false;      // an undo of a stored review cut short
    bool intent = false;    // an acceptance intent to finish
    bool proposals = false; // an interrupted application or turn
    bool review = false;    // a stored review to bring up to date
    // Not a project but a project folder with a re-download cut by a kill (its gate is
    // sync_folder_gate of it): the folder as the intents name it.
    std::optional<std::string> sync_folder;
    // The project's folder, when a re-download of it was cut by a kill: the folder's own job
    // settles it first, so that no command of the project meets it half swapped.
    std::optional<std::string> settled_folder;
    // Not a project but the destination of a creation from a template that a kill cut (its gate
    // is template_destination_gate of it): the destination as its records name it.
    std::optional<std::filesystem::path> template_destination;
    // The project's record as the start-up read the registry (once for all projects): its
    // sweep needs no read of the registry of its own.
    std::optional<Project> registered;
};

// Reaches the folder of `project_id` (its listing asks the file system that holds it) before the
// steps that work in it under the projects lock: a project on a file system that stopped
// answering then holds up its own job here, outside every lock, and no other project's
// registration or command waits for the lock behind it. The replays of an undo, an acceptance
// and an interrupted application, and the end of an interrupted turn, take the lock only around
// their steps on the data folder's stores, so a stall that begins while they work in the folder
// holds up no one else either; the settle of a cut rename still holds the lock until the folder
// answers, as an application in progress does.
void reach_project_folder(const Backend& backend, const std::string& project_id) {
    auto project = find_project_record(backend, project_id);
    if (!project)
        return;
    if (auto folder = Folder::open(project->root, Links::NoFollow))
        (void)folder->next();
}

// Runs one project's own start-up steps, in order (the caller's thread runs them as the
// project's, ProjectStartUpThread). Each absorbs its failures, and what is left is the next
// start's; false when the shutdown ended them.
// Tells of a start-up step of `project_id` that could not finish (its record refused for its
// size, memory that ran out): on standard error, and as the project's history warning, which its
// history commands show. The step is left for the next start.
void report_unfinished_step(const Backend& backend, const std::string& project_id,
                            std::string_view step, const std::string& error) {
    write_diagnostic("[start-up] project " + project_id + ": " + std::string(step) +
                     " could not finish: " + error);
    auto project = find_project_record(backend, project_id);
    if (!project)
        return;
    auto stop = backend.subscribe_shutdown();
    set_history_warning(project->root,
                        "Start-up could not finish " + std::string(step) + ": " + error, &stop);
}

bool replay_project_steps(const Backend& backend, const std::string& project_id,
                          const ProjectSteps& steps) {
    reached_start_up_step("project-start-up");
    auto shutdown = backend.shutdown_check();
    if (steps.settled_folder &&
        !backend->start_up.gates.wait_unless(sync_folder_gate(*steps.settled_folder),
                                             backend.subscribe_shutdown()))
        return false;
    if (steps.rename || steps.undo || steps.intent || steps.proposals)
        reach_project_folder(backend, project_id);
    // A rename a kill cut first: the registry then names the folder where it is.
    if (steps.rename && !shutdown.raised())
        settle_project_rename(backend, project_id);
    // An undo cut short next: its review is then as the undo would have left it.
    // The steps below take the projects lock only around their reads and writes of the data
    // folder's stores, and claim what they finish under it: their work in the project's folder
    // (and in a turn's workspace) holds up only this project's commands.
    if (steps.undo && !shutdown.raised())
        (void)replay_undo_intent(backend, project_id);
    if (steps.intent && !shutdown.raised())
        if (auto replayed = replay_accept_intent(backend, project_id);
            !replayed && !shutdown.raised())
            report_unfinished_step(backend, project_id, "the acceptance of a review",
                                   replayed.error());
    if (steps.proposals && !shutdown.raised())
        (void)recover_project_applications(backend, project_id);
    // A restore stopped half-way is not settled here: each history step settles its own
    // project's first, under its history lock (settle_interrupted_restore).
    if (steps.review && !shutdown.raised()) {
        ScanStop stop(shutdown.callback());
        (void)update_turn_review(backend, project_id);
    }
    return !shutdown.raised();
}

// Runs the start-up of a registered project: its own steps (when it has any), then the sweep of
// what killed runs left in its folder (written before `swept_before`), then opens its gate, also
// when they stopped (at the shutdown) or failed. Its first command is answered only then, and
// never lists a temporary of the program's. A project on a file system that stopped answering
// holds up only its own commands.
void run_project_steps(const Backend& backend, const std::string& project_id, ProjectSteps steps,
                       const timespec& swept_before) {
    struct Opened {
        const Backend& backend;
        const std::string& project_id;
        ~Opened() { backend->start_up.gates.open(project_id); }
    } opened{backend, project_id};
    ProjectStartUpThread own_steps(project_id);
    // Nothing started here outlives the job as a background task of its own.
    WithoutRuntime replay;
    bool own = steps.rename || steps.undo || steps.intent || steps.proposals || steps.review ||
               steps.settled_folder;
    if (own && !replay_project_steps(backend, project_id, steps))
        return;
    reached_start_up_step("project-leftovers");
    // A rename its steps settled changed the record: it is read again.
    sweep_project_start_up_leftovers(backend, project_id, swept_before,
                                     steps.rename ? std::nullopt : steps.registered);
}

// Lists, from the data folder alone and under its lock, the registered projects (each with the
// start-up steps of its own it has, if any), the project folders with a re-download that a kill cut
// (written before `started`) and the destinations of creations from a template that a kill cut, and
// closes their gates. Operations wait until it has run (begin_operation), so no command of such a
// project slips in before its gate is closed; its lock wait (while another instance holds the data
// folder) ends at the shutdown, and a shutdown that has begun skips what has not started.
std::map<std::string, ProjectSteps>
list_project_steps(const Backend& backend, std::chrono::system_clock::time_point started) {
    auto& start_up = backend->start_up;
    start_up.recovery_thread = std::this_thread::get_id();
    struct Opened {
        StartUpWork& start_up;
        ~Opened() {
            start_up.recovery_thread = std::thread::id();
            start_up.recovered.open();
        }
    } opened{start_up};
    std::map<std::string, ProjectSteps> projects;
    auto shutdown = backend.shutdown_check();
    if (shutdown.raised())
        return projects;
    // Read as no other instance changes it: one that shares the data folder and applies a
    // proposal meanwhile holds the lock until its application has ended.
    auto held = lock_projects(backend);
    if (!held)
        return projects;
    for (auto& project_id : rename_record_projects(backend))
        projects[std::move(project_id)].rename = true;
    for (auto& project_id : undo_intent_projects(backend))
        projects[std::move(project_id)].undo = true;
    for (auto& project_id : accept_intent_projects(backend))
        projects[std::move(project_id)].intent = true;
    for (auto& project_id : projects_with_unfinished_proposals(backend))
        projects[std::move(project_id)].proposals = true;
    for (auto& project_id : stored_review_projects(backend))
        projects[std::move(project_id)].review = true;
    auto left = sync::left_redownload_projects(sync::sync_intent_folder(backend->data), started);
    for (const auto& folder : left)
        projects[sync_folder_gate(folder)].sync_folder = folder;
    auto registered = load_projects_registry(backend);
    // A damaged registry is named and passed over; the commands meet it as their error.
    if (!registered)
        write_diagnostic("[start-up] registry skipped: " + registered.error());
    // Every registered project has a start-up of its own: at least the sweep of what killed
    // runs left in its folder.
    if (registered)
        for (const auto& project : *registered)
            projects[project.id].registered = project;
    // A registered project in such a folder waits for that settle before its own steps and
    // commands. The registry's text of the folder may differ in form only (a trailing slash, a
    // "." component) from the intents' canonical one: the gate is the intents' folder's.
    if (!left.empty() && registered)
        for (const auto& project : *registered)
            for (const auto& folder : left)
                if (same_root(project.root, folder))
                    projects[project.id].settled_folder = folder;
    // A project from a template that a kill cut is settled by a job of its own, which the
    // commands that can touch its destination wait for: a retry never meets the half of it that
    // the settle has not reached yet, and nothing else waits.
    for (auto& destination : template_record_destinations(backend))
        projects[template_destination_gate(destination.native())].template_destination =
            std::move(destination);
    if (shutdown.raised())
        return {};
    // A close that throws (memory ran out) leaves no gate closed that no job would open.
    try {
        for (const auto& entry : projects)
            start_up.gates.close(entry.first);
    } catch (...) {
        for (const auto& entry : projects)
            start_up.gates.open(entry.first);
        throw;
    }
    return projects;
}

// Settles what the sync commands of a killed run left in one project folder, `folder` as their
// intents name it, then opens its gate `gate`, also when it stopped (at the shutdown).
void settle_sync_folder(const Backend& backend, const std::string& gate, const std::string& folder,
                        std::chrono::system_clock::time_point started) {
    struct Opened {
        const Backend& backend;
        const std::string& gate;
        ~Opened() { backend->start_up.gates.open(gate); }
    } opened{backend, gate};
    auto shutdown = backend.shutdown_check();
    sync::settle_left_redownloads(
        sync::sync_intent_folder(backend->data), started, [&] { return shutdown.raised(); },
        [&folder](const std::optional<std::string>& project) { return project == folder; });
}

// Settles what creations from a template that a kill cut left for the destination `destination`,
// as their records name it, then opens its gate `gate`.
void settle_template_destination(const Backend& backend, const std::string& gate,
                                 const std::filesystem::path& destination) {
    struct Opened {
        const Backend& backend;
        const std::string& gate;
        ~Opened() { backend->start_up.gates.open(gate); }
    } opened{backend, gate};
    reached_start_up_step("template-destination");
    if (!backend.shutdown_check().raised())
        (void)settle_template_records(backend, destination);
}

// Settles what the sync commands of a killed run left outside the project folders listed in
// `steps` (each settled by a job of its own): intents that name no such folder, the hidden
// folders of cut downloads, the link files' temporaries of cut link writes, the temporary zips.
void settle_other_sync_work(const Backend& backend,
                            const std::map<std::string, ProjectSteps>& steps,
                            std::chrono::system_clock::time_point started) {
    std::set<std::string> folders;
    for (const auto& entry : steps)
        if (entry.second.sync_folder)
            folders.insert(*entry.second.sync_folder);
    auto shutdown = backend.shutdown_check();
    auto stop = [&shutdown] { return shutdown.raised(); };
    auto intents = sync::sync_intent_folder(backend->data);
    sync::settle_left_redownloads(intents, started, stop,
                                  [&folders](const std::optional<std::string>& project) {
                                      return !project || !folders.contains(*project);
                                  });
    sync::settle_left_downloads(intents, started, stop);
    sync::settle_left_links(intents, started, stop);
    sync::remove_abandoned_sync_zips(backend->temp, started, stop);
}

// Finishes what an earlier run (of this or another instance) left unfinished, one job per
// registered project: acceptance intents, interrupted proposal applications and turns, the
// refresh of its stored review, then the sweep of what killed runs left in its folder (written
// before `swept_before`); and one job per project folder with a re-download that a kill cut, whose
// sync commands wait for it as a project's commands wait for its steps (and so do the steps and
// commands of a project registered in that folder). Then what sync commands
// left elsewhere. A project whose job no thread takes has its gate opened: its steps are left to
// the next start rather than awaited by its commands.
void recover_unfinished_work(const Backend& backend, std::chrono::system_clock::time_point started,
                             const timespec& swept_before) {
    auto listed = list_project_steps(backend, started);
    // The sweep of dead history steps takes the registry as the listing read it: the start
    // reads it once, however many jobs need it.
    {
        std::vector<Project> registered;
        for (const auto& entry : listed)
            if (entry.second.registered)
                registered.push_back(*entry.second.registered);
        sweep_dead_history_steps(backend, registered);
    }
    // The projects whose job has not started; their gates are opened however this ends, also
    // when starting a job throws (memory ran out), so that no command waits for a job never run.
    struct NotStarted {
        const Backend& backend;
        std::map<std::string, ProjectSteps> projects;
        ~NotStarted() {
            for (const auto& entry : projects)
                backend->start_up.gates.open(entry.first);
        }
    } waiting{backend, listed};
    for (auto next = waiting.projects.begin(); next != waiting.projects.end();) {
        const auto& [gate, steps] = *next;
        bool job = backend->start_up.jobs.start([backend, gate, steps, started, swept_before] {
            if (steps.sync_folder)
                settle_sync_folder(backend, gate, *steps.sync_folder, started);
            else if (steps.template_destination)
                settle_template_destination(backend, gate, *steps.template_destination);
            else
                run_project_steps(backend, gate, steps, swept_before);
        });
        next = job ? waiting.projects.erase(next) : std::next(next);
    }
    settle_other_sync_work(backend, listed, started);
}

// The start-up's replays and sweeps (the skills temporaries and staging folders a stopped or
// killed run left), each a background job that the shutdown waits for a short while.
void start_start_up_work(const Backend& backend) {
    auto& jobs = backend->start_up.jobs;
    bool recovering = jobs.start(
        [backend, started = std::chrono::system_clock::now(), swept_before = file_clock_now()] {
            recover_unfinished_work(backend, started, swept_before);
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
    // What killed history steps left in the repositories, under each one's history lock, is
    // swept once the recovery has listed the projects (recover_unfinished_work).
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
        // The check that its text can be made, without making it.
        (void)json_text_size(value);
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
