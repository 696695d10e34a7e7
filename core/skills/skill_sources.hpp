#pragma once

#include "core/skills/proxy_settings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Where the published scientific skills set lives: its repository under the current name and
// under the name it had before (still served), main branch.
inline constexpr std::string_view k_skills_owner = "K-Dense-AI";
inline constexpr std::string_view k_skills_repository = "scientific-agent-skills";
inline constexpr std::string_view k_skills_former_repository = "claude-scientific-skills";

// The two raw-file folders that hold the skill folders, current repository first.
// QUILLORA_SKILLS_RAW_BASES (two URLs separated by blanks) replaces them.
[[nodiscard]] std::vector<std::string> skill_raw_bases(const EnvironmentReader& environment);

// The three tar.gz locations of the whole set: the archive, the codeload address, the archive
// under the former name. QUILLORA_SKILLS_ARCHIVE_URLS (three URLs separated by blanks, in this
// order) replaces them.
[[nodiscard]] std::vector<std::string> skills_archive_urls(const EnvironmentReader& environment);

// The label of an archive location in the install log: "GitHub codeload", "legacy GitHub
// archive" or "GitHub archive".
[[nodiscard]] std::string download_source_label(std::string_view location);

// The label of the archive location at `index` (0, 1, 2) of skills_archive_urls.
[[nodiscard]] std::string archive_label_at(std::size_t index);

} // namespace quillora
