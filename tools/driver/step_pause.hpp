#pragma once

#include "core/backend/shutdown_check.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

// For tests that must change the disk at a known point: the first time the sync, the skills
// replacement or a project's own start-up steps reach `step` (see core/backend/project_gates.hpp),
// creates `folder`/paused and waits until `folder`/resume exists (at most 60 seconds) before the
// command goes on.
void pause_at_step(const std::string& step, const std::filesystem::path& folder);

// For the same tests: creates `folder`/stopping once `stop` is raised, so that a test lets a
// paused command go on only once the shutdown it must hear has begun. Listens while the returned
// registration lives.
[[nodiscard]] std::optional<WatchListener<bool>> note_stop_in(const ShutdownCheck& stop,
                                                              const std::filesystem::path& folder);

} // namespace quillora
