/*
 * Connects the three review commands to the backend's review functions. Each handler takes the
 * backend and its arguments in order, leaving at the first failure, then makes one backend call.
 * Fetching a review answers with a list of pieces, while the two resolving commands answer with
 * the plain outcome of their call.
 */
#include "shell/commands/review_commands.hpp"

#include "core/review/review_commands.hpp"
#include "shell/command_call.hpp"
#include "shell/commands/try_command.hpp"

namespace quillora {

namespace {

CommandOutcome review_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    // The contents' JSON strings are made as the answer is written, when the host writes it in
    // pieces.
    auto pieces = TRY_COMMAND(backend_project_review_pieces(backend, project_id));
    return Reply::pieces(std::move(pieces));
}

CommandOutcome resolve_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    auto path = TRY_COMMAND(call.text("path"));
    auto undo = TRY_COMMAND(call.boolean("undo"));
    return to_outcome(backend_resolve_review(backend, project_id, path, undo));
}

CommandOutcome resolve_batch_command(CommandCall& call) {
    auto backend = TRY_COMMAND(call.backend());
    auto project_id = TRY_COMMAND(call.text("projectId"));
    // One element that is no string fails the command before the backend is called, so no path of
    // such a batch is resolved.
    auto paths = TRY_COMMAND(call.texts("paths"));
    auto undo = TRY_COMMAND(call.boolean("undo"));
    // There is one optional revision for the whole batch, not one for each path.
    auto expected = TRY_COMMAND(call.optional_text("expectedRevision"));
    return to_outcome(
        backend_resolve_review_batch(backend, project_id, std::move(paths), undo, expected));
}

} // namespace

void add_review_commands(CommandTable& table) {
    table.add("project_review", RunMode::Async, review_command);
    table.add("project_resolve_review", RunMode::Async, resolve_command);
    table.add("project_resolve_review_batch", RunMode::Async, resolve_batch_command);
}

} // namespace quillora
