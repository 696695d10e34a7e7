#include "core/proposals/proposal_store.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <memory>

namespace quillora {

namespace fs = std::filesystem;

Result<fs::path> proposals_root(const Backend& backend) {
    auto root = TRY(data_folder(backend)) / "proposals";
    TRY(create_folders(root));
    return root;
}

Result<fs::path> proposal_dir(const Backend& backend, std::string_view proposal_id) {
    TRY(parse_uuid(proposal_id));
    return TRY(proposals_root(backend)) / std::string(proposal_id);
}

Result<fs::path> proposal_files_dir(const Backend& backend, const Proposal& proposal) {
    return TRY(proposal_dir(backend, proposal.id)) / "files";
}

Result<fs::path> proposal_snapshot_path(const Backend& backend, const Proposal& proposal) {
    return TRY(proposal_dir(backend, proposal.id)) /
           ("snapshot-" + std::to_string(proposal.generation) + ".json");
}

Result<Proposal> load_proposal_state(const Backend& backend, std::string_view proposal_id) {
    auto folder = TRY(proposal_dir(backend, proposal_id));
    auto text = TRY(read_file_text(folder / "state.json"));
    return deserialize_proposal(text);
}

Status save_proposal_state(const Backend& backend, const Proposal& proposal) {
    auto folder = TRY(proposal_dir(backend, proposal.id));
    TRY(write_json_store(folder / "state.json", serialize_proposal(proposal)));
    auto optional = [](const std::optional<std::string>& text) {
        return text ? Json(*text) : Json(nullptr);
    };
    (void)emit_codex_event(backend, Json{{"method", "orvel/proposal"},
                                         {"params",
                                          {{"projectId", proposal.project_id},
                                           {"threadId", optional(proposal.thread_id)},
                                           {"chatId", optional(proposal.chat_id)},
                                           {"workspaceId", proposal.id},
                                           {"proposalId", proposal.id},
                                           {"generation", proposal.generation},
                                           {"state", proposal.state}}}});
    return {};
}

Result<Review> load_proposal_snapshot(const Backend& backend, const Proposal& proposal) {
    return load_stored_review(TRY(proposal_snapshot_path(backend, proposal)), false);
}

Result<Review> load_proposal_snapshot_changes(const Backend& backend, const Proposal& proposal) {
    return load_stored_review_changes(TRY(proposal_snapshot_path(backend, proposal)));
}

Result<std::vector<Proposal>> list_proposals(const Backend& backend, std::string_view project_id) {
    auto root = TRY(proposals_root(backend));
    auto folder = TRY(Folder::open(root));
    std::vector<Proposal> open;
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            break;
        std::string_view name = entry->name_view();
        if (!exists_following_links(root / entry->name / "state.json"))
            continue;
        auto proposal = TRY(load_proposal_state(backend, lossy_utf8(name)));
        if (proposal.project_id == project_id && !is_closed_proposal_state(proposal.state))
            open.push_back(std::move(proposal));
    }
    return open;
}

Result<bool> has_open_proposals(const Backend& backend, std::string_view project_id) {
    auto open = TRY(list_proposals(backend, project_id));
    return !open.empty();
}

Result<Proposal> copy_proposal_workspace(const Backend& backend, const std::string& project_id,
                                         const std::optional<std::string>& thread_id,
                                         const FileMap& before, const FileMap& after,
                                         const std::optional<std::string>& parent) {
    Proposal proposal;
    proposal.id = new_uuid_v4();
    proposal.project_id = project_id;
    proposal.state = "ready";
    proposal.thread_id = thread_id;
    proposal.parent = parent;
    auto files = TRY(proposal_files_dir(backend, proposal));
    TRY(create_folders(files));
    TRY(apply_file_changes(files, {}, after));
    Review snapshot;
    snapshot.project_id = project_id;
    snapshot.history_id = proposal.id;
    snapshot.before = before;
    snapshot.after = after;
    TRY(store_review(TRY(proposal_snapshot_path(backend, proposal)), snapshot));
    TRY(save_proposal_state(backend, proposal));
    return proposal;
}

Status check_workspace_path(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (is_isolation_excluded_name(std::string_view(path).substr(start, end - start)))
            return failure("Refusing a protected path: " + path);
        start = end + 1;
    }
    return {};
}

Status apply_file_changes(const fs::path& root, const FileMap& old_files,
                          const FileMap& new_files) {
    return apply_file_changes(root, old_files, new_files, nullptr);
}

Status apply_file_changes(const fs::path& root, const FileMap& old_files, const FileMap& new_files,
                          const std::function<void(std::size_t)>& after_write) {
    // A path with equal bytes on both sides is left alone, so only changed paths are checked:
    // the unchanged ones of a full project map came from a scan of `root` itself.
    std::vector<std::string> paths;
    for (auto& path : union_paths(old_files, new_files))
        if (path_changed(old_files, new_files, path))
            paths.push_back(std::move(path));
    std::vector<fs::path> targets;
    targets.reserve(paths.size());
    for (const auto& path : paths) {
        targets.push_back(TRY(resolve_project_path(root, path)));
        TRY(check_workspace_path(path));
    }
    std::size_t written = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto content = new_files.find(paths[i]);
        if (content == new_files.end()) {
            if (exists_following_links(targets[i]) || is_symlink_entry(targets[i]))
                TRY(remove_file(targets[i]));
            if (after_write)
                after_write(++written);
            continue;
        }
        if (!targets[i].has_parent_path())
            return failure("Missing parent");
        TRY(create_folders(targets[i].parent_path()));
        TRY(write_file_atomic(targets[i], content->second, Flush::Later));
        if (after_write)
            after_write(++written);
    }
    if (written > 0)
        TRY(flush_file_system(root));
    return {};
}

void remove_proposal_files(const Backend& backend, const Proposal& proposal) {
    if (!is_closed_proposal_state(proposal.state))
        return;
    auto open = list_proposals(backend, proposal.project_id);
    if (!open)
        return;
    for (const auto& other : *open)
        if (other.parent == proposal.id)
            return;
    if (auto files = proposal_files_dir(backend, proposal))
        (void)remove_tree(*files);
}

} // namespace quillora
