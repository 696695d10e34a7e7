#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace quillora::testing {

// The top of the git work tree that `path` lies in, found as git finds one: the nearest folder, at
// `path` or above it, holding a `.git` folder that has a HEAD or a linked worktree's `.git` file.
// An empty `.git` folder is no repository to git: the agent's sandbox makes one for a moment in
// every folder it lets the agent write, /tmp among them, to mount over. None when no folder up
// to the root holds one. `path` need not exist; links on the part that exists are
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
        const auto marker = at / ".git";
        if (fs::is_directory(marker, error) ? fs::exists(marker / "HEAD", error)
                                            : fs::exists(marker, error))
            return at;
        if (!at.has_relative_path())
            return std::nullopt;
        at = at.parent_path();
    }
}

} // namespace quillora::testing
