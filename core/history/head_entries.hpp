#pragma once

#include "core/history/index_entries.hpp"
#include "core/history/project_files.hpp"
#include "core/history/repository_place.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

// HEAD's document files in the project, as collect_tree_ids gives them for HEAD's tree. When
// `observed` names the operation a read of the project is for (ObservedFiles::operation_id),
// HEAD's tree is read once, into that operation's temporary index (operation_index_path), which
// `observed` keeps unwritten for the recording; the files are taken from it. Should that read
// fail, the tree is walked as without an operation (the recording then meets the failure
// itself). Fails as collect_tree_ids does.
[[nodiscard]] Result<TreeEntryIds> head_entries(git_repository* repo, const RepositoryPlace& place,
                                                const std::filesystem::path& project,
                                                ObservedFiles* observed);

} // namespace quillora
