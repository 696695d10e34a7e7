#pragma once

#include "platform/fs/tree_writer.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quillora {

// Helpers for the paths (relative to a root, "/" separators) that a TreeWriter writes.

// A path relative to a root split into its folder ("" for the root itself) and its name.
std::pair<std::string, std::string> split_relative_path(const std::string& path);

// Removes the temporaries that killed atomic writes left beside each of `paths` (relative to the
// writer's root), through `writer`; a folder that is missing, moved or a link is passed over.
// Each folder is listed once.
void remove_temporaries_beside(TreeWriter& writer, const std::vector<std::string>& paths);

} // namespace quillora
