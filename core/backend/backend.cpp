#include "core/backend/backend.hpp"

#include "core/proposals/application_recovery.hpp"
#include "core/review/accept_intents.hpp"
#include "core/skills/skills_installer.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/runtime/thread_pool.hpp"

namespace quillora {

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

    {
        // Nothing started here may outlive the construction as a background task.
        WithoutRuntime replay;
        scan_accept_intents(backend);
        if (auto guard = lock_projects(backend))
            recover_interrupted_application(backend, *guard, ApplicationRecovery::AtStartUp);
        remove_abandoned_install_folders(backend->temp);
    }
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
