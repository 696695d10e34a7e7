#pragma once

// Putting a reviewed file of the project back as it was before the review.

#include "core/projects/project_handle.hpp"
#include "core/review/review.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace quillora {

// Refuses a path with a component that names version-control or tool state: "Refusing a
// protected path: <path>".
[[nodiscard]] Status check_review_path(const std::string& path);

// Whether the file `path` of the project holds `side` (none: no file is there), compared as a
// stream a piece at a time, never read whole. A path that is not a regular file is read as
// read_tree_file reads it, and fails or compares as it does. Fails with "<path>: <text>".
[[nodiscard]] Result<bool> project_file_holds(ProjectHandle& project, const std::string& path,
                                              const Bytes* side);

// Undoes one reviewed file of the project folder `root`, held open by `project` (one handle for
// a whole batch, so a project folder swapped for a link half-way fails the rest of the batch and
// writes nothing where the link leads): the file must still be the review's `after` version
// ("File changed since review. Keep current contents or reload."); then the `before` bytes are put
// back (parents created, written through a temporary file that keeps the mode), or the file is
// deleted when the review has no `before` for it. Path rule and protected-path failures come
// first.
[[nodiscard]] Status restore_review_file(const std::filesystem::path& root, ProjectHandle& project,
                                         const Review& review, const std::string& path);

} // namespace quillora
