#include "core/history/restore.hpp"

#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/recording.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/snapshots.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/uuid.hpp"

#include <chrono>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_checkpoint_message = "docs(history): checkpoint before restore";

struct Version {
    CommitHandle commit;
    FileMap target;
    FileMap head;
};

Result<Version> read_version(git_repository* repo, const fs::path& project,
                             const std::string& snapshot_id) {
    git_oid oid;
    if (int code = git_oid_fromstr(&oid, snapshot_id.c_str()); code < 0)
        return failure(git_error_text(code));
    if (snapshot_id.size() > GIT_OID_HEXSZ)
        return failure("unable to parse OID - too long; class=Invalid (3)");
    Version version;
    version.commit = TRY(git_make<CommitHandle>(
        [&](git_commit** out) { return git_commit_lookup(out, repo, &oid); }));
    auto tree = TRY(git_make<TreeHandle>(
        [&](git_tree** out) { return git_commit_tree(out, version.commit.get()); }));
    auto current = head_tree(repo);
    version.head = TRY(collect_tree_files(repo, project, current.get()));
    version.target = TRY(collect_tree_files(repo, project, tree.get()));
    return version;
}

Status check_untracked(const fs::path& project, const Version& version) {
    for (const auto& [path, bytes] : version.target) {
        if (version.head.contains(path))
            continue;
        auto absolute = TRY(history_resolve_path(project, path));
        std::error_code error;
        if (fs::exists(fs::status(absolute, error)))
            return failure("Untracked file would be overwritten: " + path);
    }
    return {};
}

Result<SnapshotInfo> restore_version(const FileMap& head_files, const FileMap& target_files,
                                     const fs::path& project, const std::string& restored_id,
                                     const std::string& operation_id,
                                     const std::optional<std::string>& head_before) {
    for (const auto& [path, bytes] : head_files) {
        if (target_files.contains(path))
            continue;
        auto absolute = TRY(history_resolve_path(project, path));
        std::error_code error;
        if (!fs::exists(absolute, error))
            continue;
        if (!fs::remove(absolute, error) && error)
            return failure(os_error_text(error));
    }
    for (const auto& [path, bytes] : target_files) {
        auto absolute = TRY(history_resolve_path(project, path));
        std::error_code error;
        fs::create_directories(absolute.parent_path(), error);
        if (error)
            return failure(os_error_text(error));
        // Written through a temporary file, so a crash never leaves a truncated document.
        TRY(write_file_atomic(absolute, bytes));
    }
    auto message = "docs(history): restore version " + restored_id.substr(0, 8);
    auto patch = TRY(changes_against_head(project, target_files));
    auto recorded = TRY(record_history_operation(project, operation_id, message, std::move(patch)));
    if (recorded)
        return std::move(*recorded);
    if (!head_before)
        return failure("Missing HEAD");
    SnapshotInfo info;
    info.id = *head_before;
    info.message = message;
    info.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return info;
}

// Puts the files back as they were after the checkpoint; every step is best effort. Paths are
// checked with the project path rules before anything is written or deleted.
void roll_back(const fs::path& project, const std::string& operation_id,
               const FileMap& target_files, const FileMap& current_files) {
    if (auto state = load_history_state(project)) {
        std::erase_if(state->pending,
                      [&](const Operation& operation) { return operation.id == operation_id; });
        (void)save_history_state(project, *state);
    }
    for (const auto& [path, bytes] : target_files) {
        if (current_files.contains(path))
            continue;
        auto absolute = history_resolve_path(project, path);
        std::error_code ignored;
        if (absolute)
            fs::remove(*absolute, ignored);
    }
    for (const auto& [path, bytes] : current_files) {
        auto absolute = history_resolve_path(project, path);
        if (!absolute)
            continue;
        std::error_code ignored;
        fs::create_directories(absolute->parent_path(), ignored);
        (void)write_file_atomic(*absolute, bytes);
    }
}

std::optional<std::string> head_id(git_repository* repo) {
    auto head = head_commit(repo);
    if (!head)
        return std::nullopt;
    return oid_hex(*git_commit_id(head.get()));
}

} // namespace

Result<SnapshotInfo> restore_history(const fs::path& project, const std::string& snapshot_id) {
    {
        auto repo = TRY(open_history_repo(project));
        TRY(check_repository_quiet(repo.get()));
        auto version = TRY(read_version(repo.get(), project, snapshot_id));
        TRY(check_untracked(project, version));
    }
    TRY(create_history_snapshot(project, k_checkpoint_message));

    auto lock = history_lock(project);
    auto guard = TRY(lock->lock());
    auto repo = TRY(open_history_repo(project));
    TRY(check_repository_quiet(repo.get()));
    auto version = TRY(read_version(repo.get(), project, snapshot_id));
    TRY(check_untracked(project, version));
    auto current = TRY(load_history_worktree(project));
    if (current != version.head)
        return failure("Files changed since the recovery checkpoint; retry restore");
    auto head_before = head_id(repo.get());
    auto operation_id = new_uuid_v4();
    auto restored_id = oid_hex(*git_commit_id(version.commit.get()));
    version.commit.reset();
    repo.reset();
    auto restored = restore_version(version.head, version.target, project, restored_id,
                                    operation_id, head_before);
    if (!restored) {
        auto after = open_history_repo(project);
        if (after && head_id(after->get()) == head_before)
            roll_back(project, operation_id, version.target, current);
    }
    return restored;
}

} // namespace quillora
