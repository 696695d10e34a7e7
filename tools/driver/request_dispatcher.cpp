/*
 * Takes lines off the queue until pop() returns none, and asks the state whether to drop, refuse
 * or run each one. A line that is not dropped gets a LineAnswer, through which its parse error,
 * refusal or result goes to the output. For a line to run, handle_line wraps that answer in a
 * Responder and passes it to the command, which can then answer after the loop has moved on.
 */
#include "tools/driver/request_dispatcher.hpp"

#include "core/backend/shutdown_check.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "tools/driver/line_answer.hpp"
#include "tools/driver/request_parse.hpp"

#include <exception>
#include <optional>
#include <string>

namespace quillora {

namespace {

// Parses the line and dispatches its request, or answers it without running it (refused, or no
// request at all).
void handle_line(DriverState& state, ReadLine& line, DriverState::Start start,
                 const std::shared_ptr<LineAnswer>& answer, const std::shared_ptr<HeadlessApp>& app,
                 const std::shared_ptr<HeadlessWindow>& window, const RequestBudget& budget) {
    // Starts as a failure carrying the reader's own complaint, so a line already marked invalid
    // skips the parse and is refused with that text.
    Result<ParsedRequest> request = failure(line.invalid);
    if (line.invalid.empty())
        request = parse_request(std::move(line.text), budget);
    // The text has gone with its parse; its value, if kept, is counted by its hold.
    line.charge.release();
    state.line_parsed();
    if (!request)
        return answer->refuse(request.error());
    std::string id_text = std::move(request->id_text);
    Invocation invocation;
    invocation.command = std::move(request->command);
    if (start == DriverState::Start::Refuse) {
        bool known = command_table().find(invocation.command) != nullptr;
        // The message for an unknown command can carry the client's own bytes; the replace handler
        // turns invalid UTF-8 into replacement characters, where the default one would throw.
        return answer->give(
            id_text, false,
            Json(known ? std::string(k_shutting_down) : not_found_message(invocation.command))
                .dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    if (request->has_args)
        invocation.args = std::move(request->args);
    // The request's share of the budget is held until its answer is given, or its invocation
    // dropped.
    auto hold = std::move(request->hold);
    invocation.app = app;
    invocation.window = window;
    auto id = std::make_shared<const std::string>(std::move(id_text));
    // Both callbacks share one id string and one hold, so the budget share comes back only when
    // the last copy of either callback is gone.
    invocation.responder = Responder(
        [answer, id, hold](bool ok, std::string text) { answer->give(*id, ok, std::move(text)); },
        [answer, id, hold](JsonPieces value) { answer->give_pieces(*id, std::move(value)); });
    if (!dispatch_command(std::move(invocation)))
        invocation.responder.reject(not_found_message(invocation.command));
}

} // namespace

void dispatch_requests(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                       std::shared_ptr<OutputWriter> output, std::shared_ptr<HeadlessApp> app,
                       std::shared_ptr<HeadlessWindow> window, RequestBudget budget) {
    for (;;) {
        std::optional<ReadLine> line;
        try {
            line = queue->pop();
        } catch (...) {
            continue;
        }
        if (!line)
            return;
        auto start = state->take_line();
        if (start == DriverState::Start::Drop)
            continue;
        // Declared outside the try so that the handler can tell a failure to make the answer,
        // which leaves nothing to write through, from a failure later on.
        std::shared_ptr<LineAnswer> answer;
        try {
            answer = std::make_shared<LineAnswer>(state, output);
            handle_line(*state, *line, start, answer, app, window, budget);
        } catch (...) {
            state->line_parsed();
            if (answer) {
                try {
                    answer->refuse("Failed to handle the request: " +
                                   describe_panic(std::current_exception()));
                } catch (...) {
                }
            } else {
                state->request_answered();
            }
        }
    }
}

} // namespace quillora
