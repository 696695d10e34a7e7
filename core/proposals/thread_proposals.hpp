#pragma once

#include "core/backend/backend.hpp"

#include <string>

namespace quillora {

enum class ThreadEnd { Completed, Interrupted };

// Finishes every proposal of the project that runs on the given agent thread.
[[nodiscard]] Status end_thread_proposals(const Backend& backend, const std::string& project_id,
                                          const std::string& thread_id, ThreadEnd how);

// Marks the running or repairing proposals of the thread as cancel-requested.
[[nodiscard]] Status mark_proposals_cancelled(const Backend& backend, const std::string& project_id,
                                              const std::string& thread_id);

} // namespace quillora
