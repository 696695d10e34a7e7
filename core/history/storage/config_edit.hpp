#pragma once

#include "core/history/storage/step_marker.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// `text` (a git configuration file) without the lines that set one of `names` ("core.worktree":
// a section without a sub-section, then a key, both without regard to case), a value continued
// over several lines going whole; nothing when no line sets one.
std::optional<std::string> config_without(std::string_view text,
                                          const std::vector<std::string>& names);

// Removes `names` from the repository's own configuration file `<git_folder>/config` as git
// writes it: the new text is made whole as "config.lock" under `marker` (StepMarker::make_lock: a
// lock file git holds stops it with "File exists"), and is renamed over "config". Every read and
// write goes through `through` (the handle path of the git folder the step holds open,
// held_git_path), so that none reaches another folder that took the git folder's path; `git_folder`
// only names the lock file for the marker. Writes nothing when no line sets one. Fails with the
// system's text.
[[nodiscard]] Status remove_config_entries(StepMarker& marker,
                                           const std::filesystem::path& git_folder,
                                           const std::filesystem::path& through,
                                           const std::vector<std::string>& names);

} // namespace quillora
