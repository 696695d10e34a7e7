#include "core/review/review_restore.hpp"

#include "core/projects/project_paths.hpp"
#include "core/review/pending_review.hpp"

#include <string_view>

namespace quillora {

namespace fs = std::filesystem;

Status check_review_path(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        auto component = std::string_view(path).substr(start, end - start);
        if (component == ".git" || component == ".orvel" || component == ".codexorvel" ||
            component == ".claudeorvel")
            return failure("Refusing a protected path: " + path);
        start = end + 1;
    }
    return {};
}

Status restore_review_file(const fs::path& root, ProjectHandle& project, const Review& review,
                           const std::string& path) {
    TRY(resolve_project_path(root, path));
    TRY(check_review_path(path));
    // What an earlier undo of this file left when it was killed goes first.
    remove_temporaries_beside(project, {path});
    auto current = TRY(read_tree_file(project, path));
    auto after = review.after.find(path);
    bool unchanged = current ? (after != review.after.end() && after->second == *current)
                             : after == review.after.end();
    if (!unchanged)
        return failure("File changed since review. Keep current contents or reload.");
    reach_accept_step(AcceptStep::UndoFileChecked);
    auto before = review.before.find(path);
    if (before != review.before.end())
        TRY(write_tree_file(project, path, before->second));
    else
        TRY(remove_tree_file(project, path));
    reach_accept_step(AcceptStep::UndoFileRestored);
    return {};
}

} // namespace quillora
