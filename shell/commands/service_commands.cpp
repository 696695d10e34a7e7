/*
 * Adds the single command `project_service`, which passes a named operation and its JSON arguments
 * to the backend and turns the result into a reply or an error text.
 */
#include "shell/commands/service_commands.hpp"

#include "core/services/project_service.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "shell/dispatcher.hpp"

#include <string>

namespace quillora {

void add_service_commands(CommandTable& table) {
    // Asynchronous: compiles and history operations take long.
    table.add("project_service", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        auto backend = call.backend();
        if (!backend)
            return std::unexpected(Json(backend.error()));
        auto project_id = call.text("projectId");
        if (!project_id)
            return std::unexpected(Json(project_id.error()));
        auto operation = call.text("operation");
        if (!operation)
            return std::unexpected(Json(operation.error()));
        // The key must be present, but any JSON value is accepted, null included.
        auto args = call.value("args");
        if (!args)
            return std::unexpected(Json(args.error()));
        // Copied because the call below moves `operation` away, and the out-of-memory message
        // still needs the name afterwards.
        std::string name = *operation;
        auto reply = backend_project_service(*backend, std::move(*project_id),
                                             std::move(*operation), std::move(*args));
        // An allocation that failed in the operation names the operation the user ran.
        if (!reply && names_allocation_failure(reply.error()))
            return std::unexpected(Json(out_of_memory_message(name)));
        if (!reply)
            return std::unexpected(Json(std::move(reply.error())));
        // A result that comes in pieces is sent that way; `json_text` is used only when there are
        // none.
        if (!reply->pieces.empty())
            return Reply::pieces(std::move(reply->pieces));
        return Reply::raw(std::move(reply->json_text));
    });
}

} // namespace quillora
