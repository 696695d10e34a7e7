#pragma once

#include "core/history/history_state.hpp"
#include "core/projects/project_handle.hpp"

#include <filesystem>

namespace quillora::testing {

// The history state stored in `project`, read through an opening of the folder made now: a test
// looks at what the steps left, outside any step (a step reads through its own opening).
inline Result<HistoryState> stored_history_state(const std::filesystem::path& project) {
    auto opening = TRY(open_project_handle(project));
    return load_history_state(opening, project);
}

// Stores `state` in `project` the same way, as a fixture.
inline Status store_history_state(const std::filesystem::path& project, const HistoryState& state) {
    auto opening = TRY(open_project_handle(project));
    return save_history_state(opening, project, state);
}

} // namespace quillora::testing
