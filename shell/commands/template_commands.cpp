/*
 * Answers the template commands by handing the core work to a spawned task and waiting for it in
 * join. Two failures are unwrapped in turn: first that of the task, then that of the work it ran.
 * The list and the new project are answered as JSON text through json_outcome, while a preview is
 * answered as pieces that carry its bytes.
 */
#include "shell/commands/template_commands.hpp"

#include "core/templates/template_facade.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "shell/commands/try_command.hpp"

namespace quillora {

namespace {

// A JSON value as reply text; a value the writer refuses (a path that is not UTF-8) fails with
// the writer's message.
CommandOutcome json_outcome(const OrderedJson& value) {
    try {
        return Reply::raw(value.dump());
    } catch (const nlohmann::json::exception& error) {
        return std::unexpected(Json(error.what()));
    }
}

CommandOutcome list_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto list = TRY_COMMAND(spawn([backend] { return backend_template_list(backend); }).join());
    return json_outcome(template_list_json(TRY_COMMAND(std::move(list))));
}

CommandOutcome create_project_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto id = TRY_COMMAND(call.text("id"));
    auto revision = TRY_COMMAND(call.text("revision"));
    auto destination = TRY_COMMAND(call.text("destination"));
    // The task captures the locals by reference, which holds up because join returns before they
    // go out of scope.
    auto created =
        TRY_COMMAND(spawn([&] {
                        return backend_template_create_project(backend, id, revision, destination);
                    }).join());
    auto reply = TRY_COMMAND(template_project_reply(TRY_COMMAND(std::move(created))));
    return json_outcome(reply);
}

CommandOutcome preview_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto id = TRY_COMMAND(call.text("id"));
    auto revision = TRY_COMMAND(call.text("revision"));
    auto retry = TRY_COMMAND(call.boolean("retry"));
    // Begun before the task is spawned, so a refusal is answered without starting one. The guard
    // is then moved into the task and on into the preview, which is why the lambda is mutable.
    auto operation = TRY_COMMAND(begin_operation(backend));
    auto pdf =
        TRY_COMMAND(spawn([&, operation = std::move(operation)]() mutable {
                        return backend_template_preview(std::move(operation), id, revision, retry);
                    }).join());
    auto answer = TRY_COMMAND(std::move(pdf));
    // The bytes' text is made as the answer is written; their room goes once it is.
    JsonPieces pieces;
    pieces.emplace_back(std::move(answer.bytes));
    // A preview may come without a charge. When there is one it must follow the bytes, so that
    // their memory has gone before its room is given back.
    if (answer.charge)
        pieces.emplace_back(std::move(answer.charge));
    return Reply::pieces(std::move(pieces));
}

} // namespace

void add_template_commands(CommandTable& table) {
    table.add("template_list", RunMode::Async, list_command);
    table.add("template_preview", RunMode::Async, preview_command);
    table.add("template_create_project", RunMode::Async, create_project_command);
}

} // namespace quillora
