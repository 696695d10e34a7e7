#include "shell/commands/latex_commands.hpp"

#include "core/latex/latex_facade.hpp"

namespace quillora {

void add_latex_commands(CommandTable& table) {
    // Synchronous: probes the installed engines (bounded at 5 seconds), off a window's main
    // thread.
    table.add("detect_texlive", RunMode::Sync, SyncThread::Backend,
              [](CommandCall& call) -> CommandOutcome {
                  auto backend = call.backend();
                  if (!backend)
                      return std::unexpected(Json(backend.error()));
                  return Reply::raw(backend_detect_texlive(*backend).dump());
              });
}

} // namespace quillora
