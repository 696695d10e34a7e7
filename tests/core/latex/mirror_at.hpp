#pragma once

#include "core/latex/build_mirror.hpp"
#include "core/projects/project_handle.hpp"

#include <filesystem>

namespace quillora::testing {

// The mirror through an opening of the project made here, as a command's entry makes one.
inline Status mirror_at(const std::filesystem::path& root, const std::filesystem::path& build,
                        MirrorMode mode, const MirrorLimits& limits = {}) {
    auto project = ProjectHandle::open(root);
    if (!project)
        return failure(project.error());
    return copy_project_to_build_dir(*project, root, build, mode, limits);
}

} // namespace quillora::testing
