#include "shell/commands/uv_commands.hpp"

#include "core/environment/uv_tool.hpp"
#include "shell/app_event_sink.hpp"

namespace quillora {

void add_uv_commands(CommandTable& table) {
    // Asynchronous: the version probe may take up to its time limit.
    table.add("check_uv_status", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        auto backend = call.backend();
        if (!backend)
            return std::unexpected(Json(backend.error()));
        auto status = check_uv_status(*backend);
        if (!status)
            return std::unexpected(Json(std::move(status.error())));
        return Reply::raw(status->dump());
    });
    // Asynchronous: the installer script is fetched before the installation starts.
    table.add("install_uv", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        auto events = std::make_shared<AppEventSink>(call.app_handle(), call.window());
        auto backend = call.backend();
        if (!backend)
            return std::unexpected(Json(backend.error()));
        return to_outcome(install_uv(*backend, std::move(events)));
    });
}

} // namespace quillora
