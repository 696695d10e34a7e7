/*
 * Answers two front-end needs about the agent program: a combined status report and the account
 * actions. Both begin an operation on the backend, then talk over the connection that
 * start_app_server yields. The status path first runs the program on its own for its version, then
 * sends two requests in turn, and the first step to fail ends it with that error.
 */
#include "core/agent/agent_status.hpp"

#include "core/agent/agent_connection.hpp"
#include "core/agent/agent_executable.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/shutdown_check.hpp"
#include "platform/process/child_process.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

#include <fmt/format.h>

namespace quillora {

using nlohmann::json;

namespace {

Result<std::string> agent_version(const Backend& backend, const std::string& program,
                                  std::chrono::milliseconds limit) {
    ChildSpec spec;
    spec.program = program;
    spec.args = {"--version"};
    auto shutdown = backend.subscribe_shutdown();
    // The limit becomes a fixed deadline here, and the subscription, passed by pointer, lets a
    // shutdown end the wait sooner.
    auto run = run_child(spec, std::chrono::steady_clock::now() + limit, &shutdown);
    switch (run.end) {
    case ChildRun::End::Finished:
        return std::string(trim_unicode_space(lossy_utf8(run.output.stdout_bytes)));
    case ChildRun::End::TimedOut:
        // Rounded up to whole seconds, so a limit of 1500 ms reads as 2 seconds and a short one
        // never as 0.
        return failure(fmt::format("Codex version check timed out ({} seconds)",
                                   std::chrono::ceil<std::chrono::seconds>(limit).count()));
    case ChildRun::End::Cancelled:
        return failure(k_shutting_down);
    default:
        return failure(run.error);
    }
}

} // namespace

Result<AgentReply> codex_status(const Backend& backend, std::chrono::milliseconds version_limit) {
    auto operation = TRY(begin_operation(backend));
    auto program = TRY(find_agent_executable(backend));
    // Checked before connecting, so a program that fails or hangs here costs at most the limit and
    // no connection is asked for.
    auto version = TRY(agent_version(backend, program, version_limit));
    auto client = TRY(start_app_server(backend));
    auto account = TRY(agent_request(*client, "account/read", json{{"refreshToken", false}}));
    // The account's reply is held while the models are asked for: its room is lent to their
    // reply, which the reader would otherwise wait for it to make room for.
    auto models =
        TRY(agent_request(*client, "model/list", json::object(), std::nullopt, account.room_bytes));
    // Both values live on in one object, so their rooms are joined and their sizes added: 3 MiB
    // and 1 MiB give 4 MiB. Moving a room leaves its room_bytes, a plain number, still readable.
    return AgentReply{json{{"account", std::move(account.value)},
                           {"binary", std::move(program)},
                           {"models", std::move(models.value)},
                           {"version", std::move(version)}},
                      rooms_together(std::move(account.room), std::move(models.room)),
                      account.room_bytes + models.room_bytes};
}

Result<AgentReply> codex_account(const Backend& backend, const std::string& action) {
    auto operation = TRY(begin_operation(backend));
    auto client = TRY(start_app_server(backend));
    if (action == "login")
        return agent_request(*client, "account/login/start", json{{"type", "chatgpt"}});
    if (action == "device")
        return agent_request(*client, "account/login/start", json{{"type", "chatgptDeviceCode"}});
    if (action == "logout")
        return agent_request(*client, "account/logout", json::object());
    // The match is exact, so "Login" or an empty action ends here, with no account request sent.
    return failure("Unknown account action");
}

} // namespace quillora
