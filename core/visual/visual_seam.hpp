#pragma once

// What the review needs of the visual review: capturing the build inputs of a project's main
// document, and the background task that builds and reports the two renderings. Until the visual
// review exists, a capture fails with k_visual_unavailable and no report task starts.

#include "core/backend/backend.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/review/review.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <optional>
#include <string>

namespace quillora {

inline constexpr const char* k_visual_unavailable = "Visual review is not available";

// Captures the build inputs of the project's main document; the id of the captured build
// (40 lower-case hex digits) or a failure text.
[[nodiscard]] Result<std::string> capture_build_manifest(const Backend& backend,
                                                         const std::string& project_id,
                                                         const std::filesystem::path& root,
                                                         const FileMap& files);

// Starts the visual report task, which owns `guard` until it ends; none when no task starts.
std::optional<Task<void>> start_visual_report_task(OperationGuard guard, const Backend& backend,
                                                   const std::string& project_id, bool rebuild);

} // namespace quillora
