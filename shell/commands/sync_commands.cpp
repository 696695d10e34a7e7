/*
 * Exposes the project sync operations as commands that answer with JSON or with an error record. A
 * handler reads its arguments, and those that reach the server or work in a project folder then
 * call watch_shutdown, which registers them as a backend operation and supplies the shutdown check
 * and the folders for temporary and intent files. That watch must stay in scope until the core
 * function has returned, because it holds the operation open. Results pass through sync_outcome,
 * while the project list builds its text by hand to keep memory use counted and low.
 */
#include "shell/commands/sync_commands.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/sync/local_copies.hpp"
#include "core/sync/project_create.hpp"
#include "core/sync/project_download.hpp"
#include "core/sync/project_list.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/project_upload.hpp"
#include "core/sync/sync_leftovers.hpp"
#include "core/sync/sync_link.hpp"

namespace quillora {

namespace {

using namespace quillora::sync;

// Writes compact text with U+FFFD in place of invalid UTF-8, so a badly encoded name does not make
// the dump throw and no failure path is needed here.
CommandOutcome ordered_reply(const OrderedJson& value) {
    return Reply::raw(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// Sends the error as a JSON record instead of a plain message, so the front end can read its
// fields. Failures of the watch take this way too and look the same as those of the sync itself.
CommandOutcome sync_failure(const SyncError& error) {
    return std::unexpected(to_json(error));
}

// Both outcomes of a sync call meet here: a failure becomes an error record, and a success is
// converted by `to_value` and dumped. The result may be a temporary, as it is in the handlers
// below, because its text is made before the calling expression ends.
template <class T, class ToJson>
CommandOutcome sync_outcome(const SyncResult<T>& result, ToJson&& to_value) {
    if (!result)
        return sync_failure(result.error());
    return ordered_reply(to_value(*result));
}

// Progress events to every window of the application, through its handle.
ProgressEmitter window_progress(const CommandCall& call) {
    // The handle is captured by value, so the emitter does not depend on the call object once it
    // has been made.
    return [app = call.app_handle()](const SyncProgress& progress) {
        // Without an application there is nowhere to send the event; progress is then dropped and
        // the sync goes on.
        if (app)
            app->emit_event("quillora-sync-progress", to_json(progress));
    };
}

// A command that waits on the server runs as an operation of the backend, when the shell has one,
// and stops at its shutdown: the shutdown then waits for it to remove what it had written. Its
// temporary zips go to the backend's temporary folder.
struct ShutdownWatch {
    // Empty without a backend. Otherwise the guard lives as long as the watch, so a handler's
    // operation ends when the handler returns, after its reply has been made.
    std::optional<OperationGuard> operation;
    ShutdownCheck check;
    std::filesystem::path temp;    // empty without a backend: the system's temporary folder
    std::filesystem::path intents; // empty without a backend: none kept
};

// With `project_root`, the command works in that project folder: it waits until the start-up has
// settled what sync commands ended by a kill left there.
SyncResult<ShutdownWatch> watch_shutdown(const CommandCall& call,
                                         const std::optional<std::string>& project_root = {}) {
    // A missing backend is no failure: the untouched watch is returned as a success, with no
    // operation, an empty check and empty paths, and the sync functions receive those as they are.
    ShutdownWatch watch;
    auto backend = call.backend();
    if (!backend)
        return watch;
    // With a project folder the operation is begun under that folder's settled key, which is what
    // makes it wait for the start-up work there. Without one it begins directly.
    auto operation = project_root
                         ? begin_sync_folder_operation(*backend, settled_folder_key(*project_root))
                         : begin_operation(*backend);
    // Nothing has been started yet at this point, so a refusal can be returned without anything to
    // undo.
    if (!operation)
        return sync_error_io(operation.error());
    // The guard is moved into the watch; left in the local result, the operation would end as this
    // function returns, before the sync had begun.
    watch.operation.emplace(std::move(*operation));
    watch.check = backend->shutdown_check();
    watch.temp = (*backend)->temp;
    watch.intents = sync_intent_folder((*backend)->data);
    return watch;
}

} // namespace

void add_sync_commands(CommandTable& table) {
    table.add("quillora_list_projects", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        std::string server_url = TRY(call.text("serverUrl"));
        std::string api_key = TRY(call.text("apiKey"));
        auto watch = watch_shutdown(call);
        if (!watch)
            return sync_failure(watch.error());
        // The projects stay counted while the answer's text is made from them, one at a time,
        // each let go once written; the text is counted as it grows.
        CountedGrowth collected(k_collected_projects_name);
        auto projects = list_projects(server_url, api_key, watch->check, collected);
        if (!projects)
            return sync_failure(projects.error());
        // A second counter, beside the one for the projects, since for a while the records and the
        // growing text are held at the same time.
        CountedGrowth answer(k_collected_projects_name);
        std::string text = "[";
        for (auto& project : *projects) {
            auto record =
                to_json(project).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
            // The 2 stands for a comma and the closing bracket, so the bracket added after the
            // loop fits without another allocation.
            if (text.size() + record.size() + 2 > text.capacity()) {
                // Doubling keeps the number of reallocations low, unless one record needs more.
                // With a capacity of 100, a text of 90 and a record of 30, 122 exceeds 100, so the
                // capacity becomes max(200, 122) = 200 and 100 more bytes are counted.
                std::size_t grown = std::max(2 * text.capacity(), text.size() + record.size() + 2);
                // The growth is counted before the text is enlarged, so a refusal ends the command
                // without the allocation having been made.
                if (auto room = answer.grow(grown - text.capacity()); !room)
                    return sync_failure(sync_error_invalid_response(
                                            "invalid project list response: " + room.error())
                                            .error());
                text.reserve(grown);
            }
            // The text starts as a lone bracket, so a size above 1 means a record is already
            // there. An empty list gives "[]".
            if (text.size() > 1)
                text += ',';
            text += record;
            // Swapping with an empty temporary frees the string's buffer at once, whereas clear()
            // may keep its capacity.
            std::string().swap(project.name);
            std::string().swap(project.id);
        }
        text += ']';
        projects->clear();
        return Reply::raw(std::move(text));
    });
    table.add("quillora_download_project", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        std::string server_url = TRY(call.text("serverUrl"));
        std::string api_key = TRY(call.text("apiKey"));
        std::string project_id = TRY(call.text("projectId"));
        std::string destination_dir = TRY(call.text("destinationDir"));
        // No folder is passed, since the call names a destination directory and not an existing
        // project root; the download therefore does not wait for a folder to settle.
        auto watch = watch_shutdown(call);
        if (!watch)
            return sync_failure(watch.error());
        return sync_outcome(download_project(server_url, api_key, project_id, destination_dir,
                                             window_progress(call), watch->check, watch->temp,
                                             watch->intents),
                            [](const auto& result) { return to_json(result); });
    });
    table.add("quillora_redownload_project", RunMode::Async,
              [](CommandCall& call) -> CommandOutcome {
                  std::string server_url = TRY(call.text("serverUrl"));
                  std::string api_key = TRY(call.text("apiKey"));
                  std::string project_id = TRY(call.text("projectId"));
                  std::string project_root = TRY(call.text("projectRoot"));
                  // The project root makes this wait for the folder's settling before anything in
                  // it is replaced.
                  auto watch = watch_shutdown(call, project_root);
                  if (!watch)
                      return sync_failure(watch.error());
                  return sync_outcome(redownload_project(server_url, api_key, project_id,
                                                         project_root, window_progress(call),
                                                         watch->check, watch->temp, watch->intents),
                                      [](const auto& result) { return to_json(result); });
              });
    table.add("quillora_upload_project", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        std::string server_url = TRY(call.text("serverUrl"));
        std::string api_key = TRY(call.text("apiKey"));
        std::string project_id = TRY(call.text("projectId"));
        std::int64_t base_last_modified = TRY(call.int64("baseLastModified"));
        std::string project_root = TRY(call.text("projectRoot"));
        auto watch = watch_shutdown(call, project_root);
        if (!watch)
            return sync_failure(watch.error());
        return sync_outcome(upload_project(server_url, api_key, project_id, base_last_modified,
                                           project_root, window_progress(call), watch->check,
                                           watch->temp, watch->intents),
                            [](const auto& result) { return to_json(result); });
    });
    table.add("quillora_create_project", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        std::string server_url = TRY(call.text("serverUrl"));
        std::string api_key = TRY(call.text("apiKey"));
        std::string name = TRY(call.text("name"));
        std::string project_root = TRY(call.text("projectRoot"));
        auto watch = watch_shutdown(call, project_root);
        if (!watch)
            return sync_failure(watch.error());
        return sync_outcome(create_project(server_url, api_key, name, project_root,
                                           window_progress(call), watch->check, watch->temp,
                                           watch->intents),
                            [](const auto& result) { return to_json(result); });
    });
    table.add("quillora_unlink_project", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        std::string project_root = TRY(call.text("projectRoot"));
        auto watch = watch_shutdown(call, project_root);
        if (!watch)
            return sync_failure(watch.error());
        // The answer is a bare JSON true or false, taken from the flag the unlinking returns.
        return sync_outcome(unlink_project_command(project_root),
                            [](bool removed) { return OrderedJson(removed); });
    });
    table.add("quillora_find_local_copies", RunMode::Async,
              [](CommandCall& call) -> CommandOutcome {
                  std::string server_url = TRY(call.text("serverUrl"));
                  std::string project_id = TRY(call.text("projectId"));
                  std::string project_name = TRY(call.text("projectName"));
                  std::string destination_dir = TRY(call.text("destinationDir"));
                  std::vector<std::string> search_dirs = TRY(call.texts("searchDirs"));
                  // No watch is taken, so this search is not registered as an operation here. It
                  // returns its JSON directly, which leaves the arguments as the source of error
                  // replies.
                  return ordered_reply(find_local_copies_command(
                      server_url, project_id, project_name, destination_dir, search_dirs));
              });
    table.add("quillora_sync_meta", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        std::string project_root = TRY(call.text("projectRoot"));
        // Reading the link fails on nothing but its arguments: a shutdown ends only the wait
        // for the folder's settling, and the link is then read as it stands.
        auto watch = watch_shutdown(call, project_root);
        // The watch is deliberately not tested, but stays in scope, so an operation that did begin
        // lasts until the link has been read and answered.
        return sync_outcome(sync_meta_command(project_root),
                            [](const OrderedJson& meta) { return meta; });
    });
}

} // namespace quillora
