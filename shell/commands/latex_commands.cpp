#include "shell/commands/latex_commands.hpp"

#include "core/latex/latex_facade.hpp"

namespace quillora {

void add_latex_commands(CommandTable& table) {
    // Synchronous: probes the installed engines on the dispatching thread (bounded at 5 seconds).
    table.add("detect_texlive", RunMode::Sync, [](CommandCall& call) -> CommandOutcome {
        auto backend = call.backend();
        if (!backend)
            return std::unexpected(Json(backend.error()));
        return Reply::raw(backend_detect_texlive(*backend).dump());
    });
}

} // namespace quillora
