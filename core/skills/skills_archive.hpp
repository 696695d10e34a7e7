#pragma once

#include "core/backend/shutdown_check.hpp"
#include "platform/archive/tar_unpack.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace quillora {

// Removes `repo` and `repo-raw` in the install temporary folder, ignoring every error. `shutdown`
// is asked before each entry: once raised, the rest is left for a later removal.
void clear_extraction_folders(const std::filesystem::path& install_temp,
                              const ShutdownCheck& shutdown = {});

// Unpacks the downloaded archive into `repo-raw` of the install temporary folder and moves its
// repository folder (the first top-level folder, in name order, that holds skills, else the
// first one) to `repo`. `limits.cancelled` also ends the removals of earlier results. Fails with
// "Failed to create extraction dir: ...", "Failed to extract tarball: ...", "Downloaded tarball did
// not contain a repository directory" or "Failed to prepare extracted repo: ...".
[[nodiscard]] Status extract_skills_archive(std::span<const std::uint8_t> archive,
                                            const std::filesystem::path& install_temp,
                                            const UnpackLimits& limits = {});

// The folder of `repository` that holds its skill folders: `skills`, `scientific-skills`, the
// repository itself, or one of its direct subfolders; none when no skill is found.
[[nodiscard]] std::optional<std::filesystem::path>
find_skills_source(const std::filesystem::path& repository);

// Copies every skill of the repository into a staging folder beside the skills root
// (SkillStaging), then replaces the installed skills one by one, each by one rename, the old copy
// put back when its replacement cannot be moved in; the names before a failed one stay replaced.
// Skills the archive lacks are left alone; of two skills with one name the first in path order
// is installed. Returns the number of skills installed. `shutdown` is asked before each skill is
// staged and between the entries of its copy: once raised, the call fails with "Backend is
// shutting down" before any installed skill is touched. The staging folder is removed in every
// case; the removal hears `shutdown` too and leaves what it cuts short to the next start.
[[nodiscard]] Result<std::uint64_t>
install_skills_from_archive(const std::filesystem::path& repository,
                            const std::filesystem::path& skills_root,
                            const ShutdownCheck& shutdown = {});

} // namespace quillora
