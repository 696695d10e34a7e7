#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace quillora {

// Creates the lightweight tag "refs/tags/<label>" on the version, never replacing one. The label
// must be a valid tag name ("Failed to create label: " with the reason otherwise).
[[nodiscard]] Status add_history_label(const std::filesystem::path& project,
                                       const std::string& snapshot_id, const std::string& label);

// Deletes "refs/tags/<label>" ("Label not found: ", "Failed to delete label: ").
[[nodiscard]] Status remove_history_label(const std::filesystem::path& project,
                                          const std::string& label);

} // namespace quillora
