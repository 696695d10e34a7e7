#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace quillora::testing {

// The top of the git work tree that `path` lies in, found as git finds one: the nearest folder, at
// `path` or above it, holding a `.git` folder or a linked worktree's `.git` file. None when no
// folder up to the root holds one. `path` need not exist; links on the part that exists are
// followed, as a program working there would see it.
inline std::optional<std::filesystem::path>
enclosing_git_work_tree(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path at = fs::absolute(path, error);
    if (error)
        return std::nullopt;
    if (auto resolved = fs::weakly_canonical(at, error); !error)
        at = resolved;
    at = at.lexically_normal();
    if (!at.has_filename() && at.has_relative_path())
        at = at.parent_path();
    for (;;) {
        if (fs::exists(at / ".git", error))
            return at;
        if (!at.has_relative_path())
            return std::nullopt;
        at = at.parent_path();
    }
}

} // namespace quillora::testing
