#pragma once

// What the crash-point sweep reads of a fixture's folders, without the program: the projects'
// files, their repositories, the registry, the home folder; and the leftovers it looks for.

#include "platform/json/json_store.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::testing {

// The state a user sees of the fixture at `root`, paths relative to it: "files" (every file
// below root/projects outside .git and .codexorvel, path to a hash of its bytes; `unstable` names
// to "present"), "repos" (each repository's refs and commit count), "registry" (name and folder of
// each project), "home" (every file below the home folder) and "codex_path".
Json observable_state(const std::filesystem::path& root, const std::vector<std::string>& unstable);

// The registered projects of the fixture at `root`: [{"id", "name", "root"}], folders absolute.
Json registered_projects(const std::filesystem::path& root);

// The repositories below root/projects (folders holding a ".git" folder).
std::vector<std::filesystem::path> repositories(const std::filesystem::path& root);

// Empty when every file below root/projects is its `before` or `after` bytes (or absent as
// there), else the paths that are neither.
std::string files_neither_old_nor_new(const Json& before, const Json& after, const Json& now);

// Empty when each repository holds as many commits as before or after.
std::string commits_neither_old_nor_new(const Json& before, const Json& after, const Json& now);

// The JSON files of the data folder and of the projects' .codexorvel folders that do not parse.
std::string unreadable_stores(const std::filesystem::path& root);

// The registered folders that do not exist.
std::string missing_registered_folders(const std::filesystem::path& root);

// Whether `name` has the shape of one of the program's temporaries (which the project-files
// check leaves to the temporaries check).
bool is_program_temporary(const std::string& name);

// The program's temporaries and the locks of git left anywhere below `root`.
std::string leftover_temporaries(const std::filesystem::path& root);

// The markers of history steps ("quillora-step-<uuid>") left anywhere below `root`: a dead step's
// that the start-up did not sweep.
std::string leftover_step_markers(const std::filesystem::path& root);

// Replaces every occurrence of `from` by `to` (as long as it) in the files below `root`: a copy
// of a fixture whose stores name the folders of the original.
void rename_root_in_files(const std::filesystem::path& root, const std::string& from,
                          const std::string& to);

} // namespace quillora::testing
