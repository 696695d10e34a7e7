/*
 * Connects the project commands to the backend's project functions. Each handler takes the
 * backend, reads its arguments in order and leaves at the first failure, so the backend function
 * runs only once all of them have the right type. The handlers that change a project record share
 * `project_outcome` for their answer; the others build theirs from a revision, ready JSON text or
 * a list of pieces. The table decides where a handler runs: the synchronous ones on the backend
 * thread, reading and listing as asynchronous bodies.
 */
#include "shell/commands/project_commands.hpp"
#include "shell/commands/try_command.hpp"

#include "core/backend/command_facade.hpp"

namespace quillora {

namespace {

// Two steps can fail here, the project operation itself and making the reply from its project;
// either error goes out as a JSON string.
CommandOutcome project_outcome(Result<Project> project) {
    if (!project)
        return std::unexpected(Json(std::move(project).error()));
    auto reply = project_reply(*project);
    if (!reply)
        return std::unexpected(Json(std::move(reply).error()));
    return Reply::raw(reply->dump());
}

CommandOutcome register_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto root = TRY_COMMAND(call.text("root"));
    return project_outcome(backend_project_register(backend, root));
}

CommandOutcome relocate_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    auto root = TRY_COMMAND(call.text("root"));
    return project_outcome(backend_project_relocate(backend, project_id, root));
}

CommandOutcome rename_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    auto name = TRY_COMMAND(call.text("name"));
    return project_outcome(backend_project_rename(backend, project_id, name));
}

CommandOutcome write_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    auto path = TRY_COMMAND(call.text("path"));
    // The host may supply a JSON list of numbers or ready binary data; `bytes` takes both, and
    // moves the binary form instead of copying it.
    auto bytes = TRY_COMMAND(call.bytes("bytes"));
    // A missing or null expectedRevision is passed on as an empty optional, so the choice of what
    // that means stays with `backend_project_write`.
    auto expected = TRY_COMMAND(call.optional_text("expectedRevision"));
    auto revision = TRY_COMMAND(backend_project_write(backend, project_id, path, bytes, expected));
    // The revision is wrapped as a JSON value, so the front end receives a quoted string;
    // `Reply::raw` would send its bare characters.
    return Reply(Json(std::move(revision)));
}

CommandOutcome mutate_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    auto path = TRY_COMMAND(call.text("path"));
    auto action = TRY_COMMAND(call.text("action"));
    auto destination = TRY_COMMAND(call.optional_text("destination"));
    return to_outcome(backend_project_mutate(backend, project_id, path, action, destination));
}

CommandOutcome read_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    auto path = TRY_COMMAND(call.text("path"));
    // Asynchronous bodies already run on the pool that serves blocking work.
    auto read = TRY_COMMAND(backend_project_read(backend, project_id, path));
    // The bytes' text is made as the answer is written, when the host writes it in pieces.
    JsonPieces pieces;
    // The pieces join into a single object with the keys "bytes" and "revision", so their order
    // and the punctuation at the edges of each literal are part of the JSON.
    pieces.emplace_back(std::string("{\"bytes\":"));
    pieces.emplace_back(std::move(read.bytes));
    pieces.emplace_back(",\"revision\":\"" + read.revision + "\"}");
    // Moving the charge into the pieces ties it to the answer; left in `read`, it would end when
    // this function returns, before the answer is written.
    if (read.charge)
        pieces.emplace_back(std::move(read.charge));
    return Reply::pieces(std::move(pieces));
}

CommandOutcome list_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    // The list arrives as finished JSON text and is passed on without being parsed or dumped
    // again.
    return Reply::raw(TRY_COMMAND(backend_project_list(backend, project_id)));
}

CommandOutcome default_projects_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto projects = TRY_COMMAND(backend_default_projects(backend));
    return Reply::raw(default_projects_reply(projects).dump());
}

} // namespace

void add_project_commands(CommandTable& table) {
    // The synchronous ones wait for the start-up recovery and the data folder's lock: never on a
    // window's main thread.
    table.add("list_default_projects", RunMode::Sync, SyncThread::Backend,
              default_projects_command);
    table.add("project_register", RunMode::Sync, SyncThread::Backend, register_command);
    table.add("project_relocate", RunMode::Sync, SyncThread::Backend, relocate_command);
    table.add("project_rename", RunMode::Sync, SyncThread::Backend, rename_command);
    table.add("project_write", RunMode::Sync, SyncThread::Backend, write_command);
    table.add("project_mutate", RunMode::Sync, SyncThread::Backend, mutate_command);
    // These two are asynchronous, so they name no SyncThread.
    table.add("project_read", RunMode::Async, read_command);
    table.add("project_list", RunMode::Async, list_command);
}

} // namespace quillora
