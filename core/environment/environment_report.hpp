#pragma once

// The environment report: which of the tools the application needs are present (TeX, the agent
// program, Node.js and npm), the free space of a drive, the download mirror sets, and issue codes
// that the front end turns into advice. It only looks: it writes nothing and keeps nothing.

#include "core/backend/shutdown_check.hpp"
#include "platform/json/json_store.hpp"

#include <optional>
#include <string>

namespace quillora {

inline constexpr std::uint64_t k_tex_required_bytes = std::uint64_t(6) << 30;
inline constexpr std::uint64_t k_codex_required_bytes = std::uint64_t(300) << 20;

// The three download mirror sets, always the same, in their fixed order.
OrderedJson download_mirrors();

// Builds the report. `base_folder` names the folder whose drive is measured (the home folder when
// none or empty). What cannot be found or measured stays null, false or 0. Starts up to nine
// probes one after another and blocks the calling thread until they end (each at most 10
// seconds); run it in a task, never on the window thread. `shutdown` (the backend's signal) cuts
// the probes short: the report then fails with "Backend is shutting down", its only failure.
[[nodiscard]] Result<OrderedJson>
environment_report_impl(const std::optional<std::string>& base_folder,
                        std::optional<WatchReceiver<bool>> shutdown = std::nullopt);

} // namespace quillora
