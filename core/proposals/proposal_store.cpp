#include "core/proposals/proposal_store.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/review_coding.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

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

Result<FileMap> load_proposal_snapshot_side(const Backend& backend, const Proposal& proposal,
                                            bool before_side) {
    return load_stored_review_side(TRY(proposal_snapshot_path(backend, proposal)), before_side);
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

namespace {

// How many threads write a new workspace, beside the one hashing its contents.
constexpr std::size_t k_workspace_writers = 2;

// The system's limits on a path and on one of its names.
constexpr std::size_t k_max_path_length = 4095;
constexpr std::size_t k_max_name_length = 255;

// Whether a file map's path can be written below a fresh folder as it stands: names that are
// neither empty nor "." nor "..", without "\\", ":" or NUL, within the system's name limit. Any
// other path goes through the full project path rules.
bool is_plain_relative_path(std::string_view path) {
    if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto name = path.substr(start, end - start);
        if (name.empty() || name == "." || name == ".." || name.size() > k_max_name_length)
            return false;
        start = end + 1;
    }
    return true;
}

// Whether every path of `files` can be written below a fresh folder as it stands (see
// is_plain_relative_path, within the system's path limit below `root`); then each is also
// checked with check_workspace_path.
Result<bool> has_plain_paths(const fs::path& root, const FileMap& files) {
    auto canonical_root = TRY(canonical_path(root));
    for (const auto& [path, bytes] : files)
        if (!is_plain_relative_path(path) ||
            canonical_root.native().size() + 1 + path.size() > k_max_path_length)
            return false;
    for (const auto& [path, bytes] : files)
        TRY(check_workspace_path(path));
    return true;
}

// Writes the files of [first, last), whose paths has_plain_paths accepted, into the folder
// `root` that the caller has just made and that nothing else writes into, without flushing: each
// is created in place (never over anything, never through a link) rather than through a
// temporary.
Status write_new_files(const fs::path& root, FileMap::const_iterator first,
                       FileMap::const_iterator last, const ShutdownCheck& shutdown) {
    fs::path made = root;
    for (auto entry = first; entry != last; ++entry) {
        TRY(shutdown.status());
        auto target = root / entry->first;
        if (target.parent_path() != made) {
            TRY(create_folders(target.parent_path()));
            made = target.parent_path();
        }
        auto file = TRY(File::open(
            target,
            {.access = Access::Write, .creation = Creation::CreateNew, .links = Links::NoFollow}));
        TRY(file.write_all(entry->second));
        TRY(file.close());
    }
    return {};
}

// Stores the contents of both sides as blobs of `folder`, without flushing, and returns the ids
// by side. Each content is hashed and written once, however many paths hold it.
Result<StoredReview> write_snapshot_blobs(const fs::path& folder, const FileMap& before,
                                          const FileMap& after, const ShutdownCheck& shutdown) {
    TRY(create_folders(folder));
    StoredReview stored;
    std::set<std::string> written;
    bool wrote = false;
    auto store = [&](const Bytes& bytes) -> Result<std::string> {
        TRY(shutdown.status());
        auto id = sha1_hex(bytes);
        if (written.insert(id).second)
            TRY(write_review_blob(folder, id, bytes, wrote));
        return id;
    };
    for (const auto& [path, bytes] : after)
        stored.after.emplace_hint(stored.after.end(), path, TRY(store(bytes)));
    for (const auto& [path, bytes] : before) {
        auto same = after.find(path);
        if (same != after.end() && (&same->second == &bytes || same->second == bytes))
            stored.before.emplace_hint(stored.before.end(), path, stored.after.at(path));
        else
            stored.before.emplace_hint(stored.before.end(), path, TRY(store(bytes)));
    }
    return stored;
}

// Gives the blob folder `to` every blob of `from` that `stored` names, as a further link to the
// same file (blobs are never changed in place), or as a copy where no link can be made.
Status link_snapshot_blobs(const fs::path& from, const fs::path& to, const StoredReview& stored) {
    TRY(create_folders(to));
    std::set<std::string> ids;
    for (const auto* side : {&stored.before, &stored.after})
        for (const auto& [path, id] : *side)
            ids.insert(id);
    bool wrote = false;
    for (const auto& id : ids) {
        std::error_code error;
        fs::create_hard_link(from / id, to / id, error);
        if (!error || error == std::errc::file_exists)
            continue;
        TRY(write_review_blob(to, id, TRY(read_review_blob(from, id)), wrote));
    }
    return {};
}

// Work on the shared pool beside the caller's (done at once on a thread where no task may
// start). Its outcome is waited for at the latest when the handle goes, so `work` may use what
// outlives the handle.
class WorkBeside {
  public:
    explicit WorkBeside(std::function<Status()> work) {
        if (runtime_available())
            m_task.emplace(spawn(std::move(work)));
        else
            m_outcome = work();
    }
    WorkBeside(const WorkBeside&) = delete;
    WorkBeside& operator=(const WorkBeside&) = delete;
    ~WorkBeside() { (void)wait(); }

    // Waits for the work and yields its outcome.
    Status wait() {
        if (m_task) {
            auto joined = m_task->join();
            m_task.reset();
            m_outcome = joined ? std::move(*joined)
                               : Status(failure("Workspace copy task panicked: " + joined.error()));
        }
        return *m_outcome;
    }

  private:
    std::optional<Task<Status>> m_task;
    std::optional<Status> m_outcome;
};

// Removes a new proposal's folder when its copy stops at the backend's shutdown: without its
// record it is no proposal, only what the copy had written.
class DiscardAtShutdown {
  public:
    DiscardAtShutdown(ShutdownCheck shutdown, fs::path folder)
        : m_shutdown(std::move(shutdown)), m_folder(std::move(folder)) {}
    DiscardAtShutdown(const DiscardAtShutdown&) = delete;
    DiscardAtShutdown& operator=(const DiscardAtShutdown&) = delete;
    ~DiscardAtShutdown() {
        if (!m_kept && m_shutdown.raised())
            (void)remove_tree(m_folder);
    }
    void keep() { m_kept = true; }

  private:
    ShutdownCheck m_shutdown;
    fs::path m_folder;
    bool m_kept = false;
};

// The new proposal's record, workspace and snapshot 0; with `next_generation` also the blobs of
// snapshot 1. Everything is flushed once, together, before the snapshot file names it. The copy
// stops at the backend's shutdown ("Backend is shutting down") and then leaves nothing behind.
Result<CopiedProposal> copy_workspace(const Backend& backend, const std::string& project_id,
                                      const std::optional<std::string>& thread_id,
                                      const FileMap& before, const FileMap& after,
                                      const std::optional<std::string>& parent,
                                      bool next_generation) {
    CopiedProposal copied;
    auto& proposal = copied.proposal;
    proposal.id = new_uuid_v4();
    proposal.project_id = project_id;
    proposal.state = "ready";
    proposal.thread_id = thread_id;
    proposal.parent = parent;
    auto files = TRY(proposal_files_dir(backend, proposal));
    TRY(create_folders(files));
    auto shutdown = backend.shutdown_check();
    DiscardAtShutdown discard(shutdown, files.parent_path());
    auto path = TRY(proposal_snapshot_path(backend, proposal));
    // The workspace is written in parts on other threads while the contents are hashed and
    // stored here; all finish before anything else happens. A map with a path that is not plain
    // goes through apply_file_changes instead, for its checks and messages.
    std::list<WorkBeside> writers;
    if (TRY(has_plain_paths(files, after))) {
        auto first = after.begin();
        std::size_t given = 0;
        for (std::size_t part = 0; part < k_workspace_writers; ++part) {
            auto count = (after.size() - given) / (k_workspace_writers - part);
            auto last = std::next(first, static_cast<std::ptrdiff_t>(count));
            writers.emplace_back([&files, first, last, &shutdown] {
                return write_new_files(files, first, last, shutdown);
            });
            given += count;
            first = last;
        }
    } else {
        TRY(apply_file_changes(files, {}, after));
    }
    auto blobs = write_snapshot_blobs(review_blob_folder(path), before, after, shutdown);
    for (auto& writer : writers)
        TRY(writer.wait());
    copied.snapshot = TRY(std::move(blobs));
    copied.snapshot.project_id = project_id;
    copied.snapshot.history_id = proposal.id;
    if (next_generation) {
        auto next = proposal;
        next.generation += 1;
        TRY(link_snapshot_blobs(review_blob_folder(path),
                                review_blob_folder(TRY(proposal_snapshot_path(backend, next))),
                                copied.snapshot));
    }
    TRY(flush_file_system(files));
    TRY(store_review_naming_blobs(path, copied.snapshot));
    TRY(save_proposal_state(backend, proposal));
    discard.keep();
    return copied;
}

} // namespace

Result<Proposal> copy_proposal_workspace(const Backend& backend, const std::string& project_id,
                                         const std::optional<std::string>& thread_id,
                                         const FileMap& before, const FileMap& after,
                                         const std::optional<std::string>& parent) {
    auto copied = TRY(copy_workspace(backend, project_id, thread_id, before, after, parent, false));
    return std::move(copied.proposal);
}

Result<CopiedProposal> copy_proposal_workspace_for_turn(const Backend& backend,
                                                        const std::string& project_id,
                                                        const std::optional<std::string>& thread_id,
                                                        const FileMap& files) {
    return copy_workspace(backend, project_id, thread_id, files, files, std::nullopt, true);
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
    return apply_file_changes(root, old_files, new_files, after_write, {});
}

namespace {

// The bits a rewritten file keeps: its own when it exists; for a new file the usual ones under
// the umask, with the execute bits when git records the path as executable.
FilePermissions permissions_for_write(const fs::path& target, bool executable) {
    auto existing = file_info_if_present(target, Links::NoFollow);
    if (existing && *existing && (*existing)->type == EntryType::File)
        return {FilePermissions::Kind::Exact, (*existing)->permissions};
    return {FilePermissions::Kind::Create, executable ? 0777u : 0666u};
}

// A failed write or removal of the project-relative `path`, named: "<path>: <system's text>".
Status naming_path(const std::string& path, Status outcome) {
    if (!outcome)
        return failure(path + ": " + outcome.error());
    return {};
}

} // namespace

Status apply_file_changes(const fs::path& root, const FileMap& old_files, const FileMap& new_files,
                          const std::function<void(std::size_t)>& after_write,
                          const std::set<std::string>& executable_paths) {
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
    // What an earlier write of these paths left when it was killed goes first.
    remove_atomic_temporaries_beside(targets);
    std::size_t written = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto content = new_files.find(paths[i]);
        if (content == new_files.end()) {
            if (exists_following_links(targets[i]) || is_symlink_entry(targets[i]))
                TRY(naming_path(paths[i], remove_file(targets[i])));
            if (after_write)
                after_write(++written);
            continue;
        }
        if (!targets[i].has_parent_path())
            return failure("Missing parent");
        TRY(naming_path(paths[i], create_folders(targets[i].parent_path())));
        TRY(naming_path(
            paths[i], write_file_atomic(
                          targets[i], content->second, Flush::Later,
                          permissions_for_write(targets[i], executable_paths.contains(paths[i])))));
        if (after_write)
            after_write(++written);
    }
    if (written > 0)
        TRY(flush_file_system(root));
    return {};
}

Status keep_file_modes(const fs::path& source, const fs::path& destination, const FileMap& files) {
    for (const auto& [path, bytes] : files) {
        auto from = file_info_if_present(source / path, Links::NoFollow);
        if (!from || !*from || (*from)->type != EntryType::File)
            continue;
        auto to = file_info_if_present(destination / path, Links::NoFollow);
        if (!to || !*to || (*to)->type != EntryType::File ||
            (*to)->permissions == (*from)->permissions)
            continue;
        std::error_code error;
        fs::permissions(destination / path, static_cast<fs::perms>((*from)->permissions),
                        fs::perm_options::replace, error);
        if (error)
            return failure(os_error_text(error));
    }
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
