#include "core/proposals/application_rollback.hpp"

#include "core/projects/project_paths.hpp"
#include "core/proposals/proposal_store.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/stray_temporaries.hpp"

#include <cerrno>

namespace quillora {

namespace fs = std::filesystem;

namespace {

Status put_back(const fs::path& target, const Bytes& bytes) {
    TRY(create_folders(target.parent_path()));
    return replace_file_contents(target, bytes);
}

} // namespace

std::vector<std::string> roll_back_application(const fs::path& root, const Journal& journal) {
    std::vector<std::string> kept;
    std::vector<fs::path> targets;
    for (const auto& path : union_paths(journal.before, journal.after)) {
        if (!path_changed(journal.before, journal.after, path))
            continue;
        auto before = journal.before.find(path);
        auto after = journal.after.find(path);
        bool had_file = before != journal.before.end();
        // The application writes only what its checks let through: a protected path, or one
        // refused for its text alone (too long, not project-relative), was never written.
        if (!check_workspace_path(path))
            continue;
        auto target = resolve_project_path(root, path);
        if (!target) {
            if (!had_file && (target.error() == os_error_text(ENAMETOOLONG) ||
                              target.error() == "Expected a project-relative path"))
                continue;
            kept.push_back(path);
            continue;
        }
        targets.push_back(*target);
        auto current = read_file_if_present(*target);
        if (!current) {
            kept.push_back(path);
            continue;
        }
        bool written = current->bytes
                           ? after != journal.after.end() && after->second == *current->bytes
                           : after == journal.after.end();
        if (!written)
            continue;
        auto restored = had_file ? put_back(*target, before->second)
                                 : (current->bytes ? remove_file(*target) : Status{});
        if (!restored)
            kept.push_back(path);
    }
    remove_atomic_temporaries_beside(targets);
    return kept;
}

Status close_rolled_back_application(const Backend& backend, const Journal& journal,
                                     const std::string& message) {
    auto folder = TRY(proposal_dir(backend, journal.proposal.id));
    auto journal_file = folder / "application.json";
    if (exists_following_links(journal_file) || is_symlink_entry(journal_file))
        TRY(remove_file(journal_file));
    remove_atomic_temporaries_in(folder);
    auto record = journal.proposal;
    if (record.state != "ready" && record.state != "interrupted" && record.state != "conflicts")
        record.state = "ready";
    record.error = message;
    return save_proposal_state(backend, record);
}

std::string with_paths_not_undone(const std::string& message,
                                  const std::vector<std::string>& paths) {
    if (paths.empty())
        return message;
    std::string text = message + "; not undone: ";
    for (std::size_t i = 0; i < paths.size(); ++i)
        text += (i ? ", " : "") + paths[i];
    return text;
}

} // namespace quillora
