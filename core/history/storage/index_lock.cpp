#include "core/history/storage/index_lock.hpp"

#include "core/history/repo_access.hpp"
#include "core/history/storage/held_reads.hpp"
#include "core/history/storage/index_entries.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"

namespace quillora {

Result<HistoryIndexPaths> history_index_paths(git_repository* repo,
                                              const std::string& operation_id) {
    // Only where the index lives: the index itself is not read.
    HistoryIndexPaths paths;
    paths.index = TRY(repository_index_path(repo));
    paths.lock = paths.index;
    paths.lock.replace_extension("lock");
    paths.temporary = paths.index;
    paths.temporary.replace_extension("orvel-" + sha1_hex(operation_id) + ".tmp");
    return paths;
}

std::string index_lock_marker(const std::string& operation_id) {
    return "codex-orvel:" + operation_id;
}

Result<IndexLock> IndexLock::acquire(const std::filesystem::path& lock_path,
                                     const std::string& operation_id,
                                     std::shared_ptr<Folder> folder, StepMarker* marker) {
    // The lock file appears already holding its owner text, never empty (an empty index.lock is
    // a live git's), and is noted by its identity (StepMarker::make_lock). Made through the
    // folder when it is given: never in another folder that took its path.
    std::optional<Folder> opened;
    const Folder* in = folder.get();
    if (!in) {
        auto parent = Folder::open(lock_path.parent_path());
        if (!parent)
            return failure("Git index is busy: " + parent.error());
        opened.emplace(std::move(*parent));
        in = &*opened;
    }
    auto made = make_whole_lock(marker, *in, lock_path.filename().string(), lock_path,
                                index_lock_marker(operation_id));
    if (!made)
        return failure("Git index is busy: " + made.error());
    IndexLock lock(std::move(made->file), lock_path, made->info.identity());
    lock.m_folder = std::move(folder);
    lock.m_marker = marker;
    return lock;
}

IndexLock::IndexLock(IndexLock&& other) noexcept
    : m_file(std::exchange(other.m_file, std::nullopt)), m_path(std::move(other.m_path)),
      m_identity(other.m_identity), m_folder(std::move(other.m_folder)),
      m_marker(std::exchange(other.m_marker, nullptr)) {}

IndexLock::~IndexLock() {
    release();
}

void IndexLock::release() {
    if (!m_file)
        return;
    // Our very file is removed, either in the folder held (wherever its path leads now) or, when
    // it is not there (made after a swap), at its path. It is told ours and removed while it is
    // still open, then closed: an open file's identity is never given to another file, while
    // one closed first and removed meanwhile (by hand) passes its identity on at once to the next
    // file made (a git's index.lock) on most file systems.
    auto name = m_path.filename().string();
    bool removed = false;
    if (m_folder) {
        auto held = m_folder->info(name.c_str());
        if (held && held->identity() == m_identity) {
            (void)m_folder->remove(name.c_str(), EntryType::File);
            removed = true;
        }
    }
    if (!removed) {
        auto there = file_info(m_path, Links::NoFollow);
        if (there && there->identity() == m_identity) {
            std::error_code ignored;
            std::filesystem::remove(m_path, ignored);
        }
    }
    m_file.reset();
    if (m_marker)
        (void)m_marker->note_released(m_path);
}

std::string read_held_text(const Folder& git, const std::filesystem::path& name) {
    auto file = git.open_file(name.c_str(),
                              OpenOptions{.links = Links::NoFollow, .blocking = Blocking::NoWait});
    if (!file)
        return std::string();
    // A pipe planted there is no text of ours, and is never waited on.
    auto info = file->info();
    std::string text;
    if (!info || info->type != EntryType::File || !file->read_to_end(text))
        return std::string();
    return text;
}

namespace {

// The files a recovery reads, renames and removes: through the held git folder, or by path.
struct RecoveryFiles {
    const Folder* git;
    const HistoryIndexPaths& paths;

    bool exists(const std::filesystem::path& path) const {
        if (git)
            return static_cast<bool>(git->info(path.filename().c_str()));
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    }
    std::optional<std::string> lock_text() const {
        if (git) {
            if (!exists(paths.lock))
                return std::nullopt;
            return read_held_text(*git, paths.lock.filename());
        }
        auto text = read_file_text(paths.lock);
        return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
    }
    Status install() const {
        if (git)
            return git->rename(paths.temporary.filename().c_str(), *git,
                               paths.index.filename().c_str(), Replace::Existing);
        std::error_code error;
        if (std::filesystem::rename(paths.temporary, paths.index, error); error)
            return failure(os_error_text(error));
        return {};
    }
    Status remove(const std::filesystem::path& path) const {
        if (git) {
            if (!exists(path))
                return {};
            return git->remove(path.filename().c_str(), EntryType::File);
        }
        std::error_code error;
        if (!std::filesystem::remove(path, error) && error)
            return failure(os_error_text(error));
        return {};
    }
    // HEAD's commit, read through the held git folder when there is one.
    Result<CommitHandle> head(git_repository* repo) const {
        if (!git)
            return head_commit(repo);
        // Never libgit2's by the git folder's path, which may lead to another repository by now:
        // a HEAD that cannot be read through the held folder fails the recovery.
        auto head = TRY(read_head_in(*git));
        git_commit* commit = nullptr;
        if (!head.id || git_commit_lookup(&commit, repo, &*head.id) != 0)
            return CommitHandle{};
        return CommitHandle(commit);
    }
    // The user's index, read through the held git folder when there is one (libgit2 keeps an
    // index's path as it is given).
    Result<IndexHandle> index(git_repository* repo) const {
        if (!git)
            return read_repository_index(repo);
        auto path = (git->handle_path() / paths.index.filename()).string();
        return git_make<IndexHandle>(
            [&](git_index** out) { return git_index_open(out, path.c_str()); });
    }
};

} // namespace

Status finish_interrupted_recording(const HistoryGuard&, git_repository* repo,
                                    const Operation& operation, const Folder* git) {
    auto paths = TRY(history_index_paths(repo, operation.id));
    RecoveryFiles files{git, paths};
    auto marker_text = files.lock_text();
    bool own = marker_text && *marker_text == index_lock_marker(operation.id);
    bool lock_exists = files.exists(paths.lock);
    if (!own && lock_exists)
        return failure("Git index is busy; retry after the external Git operation finishes");

    auto head = TRY(files.head(repo));
    bool published = false;
    if (head) {
        const char* message = git_commit_message(head.get());
        published = message && has_operation_trailer(message, operation.id);
    }
    bool temporary_exists = files.exists(paths.temporary);
    bool installed = false;
    if (published && temporary_exists) {
        auto index = TRY(files.index(repo));
        TreeHandle captured_tree;
        git_oid captured_id;
        if (operation.head && git_oid_fromstr(&captured_id, operation.head->c_str()) == 0) {
            git_commit* commit = nullptr;
            if (git_commit_lookup(&commit, repo, &captured_id) == 0) {
                CommitHandle owned(commit);
                git_tree* tree = nullptr;
                if (git_commit_tree(&tree, commit) == 0)
                    captured_tree.reset(tree);
            }
        }
        auto diff = TRY(git_make<DiffHandle>([&](git_diff** out) {
            return git_diff_tree_to_index(out, repo, captured_tree.get(), index.get(), nullptr);
        }));
        if (git_diff_num_deltas(diff.get()) > 0)
            return failure("Git index changed during interrupted history recording; preserve "
                           "staged changes and resolve the index first");
        TRY(files.install());
        installed = true;
    }
    if (!installed) {
        bool at_captured_head =
            head ? (operation.head && oid_hex(*git_commit_id(head.get())) == *operation.head)
                 : !operation.head;
        if (at_captured_head && temporary_exists)
            TRY(files.remove(paths.temporary));
    }
    if (own)
        TRY(files.remove(paths.lock));
    return {};
}

} // namespace quillora
