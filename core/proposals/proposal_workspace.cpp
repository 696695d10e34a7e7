#include "core/proposals/proposal_workspace.hpp"

#include "core/proposals/file_changes.hpp"
#include "core/proposals/proposal_store.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/review_coding.hpp"
#include "core/review/review_store.hpp"
#include "core/review/unread_copies.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/runtime/thread_start.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <utility>
#include <vector>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// How many threads write a new workspace while its contents are hashed and stored as blobs.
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
        auto file = TRY(open_file(
            target,
            {.access = Access::Write, .creation = Creation::CreateNew, .links = Links::NoFollow}));
        TRY(file.write_all(entry->second));
        TRY(file.close());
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
                               : Status(failure(task_failure("Workspace copy", joined.error())));
        }
        return *m_outcome;
    }

  private:
    std::optional<Task<Status>> m_task;
    std::optional<Status> m_outcome;
};

// Creates the file `path` of the workspace that `workspace` writes (its folders made; never
// over anything but a file there, never through a link) as a copy of the blob `blob`, made by the
// kernel without passing through memory where it can.
Status copy_blob_into(TreeWriter& workspace, const std::string& path, const fs::path& blob) {
    return naming_path(path, [&]() -> Status {
        auto name = TRY(enter_folder_of(workspace, path, MissingFolders::Create));
        auto source = TRY(open_regular_file(blob, Links::NoFollow));
        auto size = TRY(source.info()).size;
        auto target = TRY(workspace.create_file(*name));
        TRY(copy_file_data(source, target, size));
        TRY(target.close());
        return workspace.check();
    }());
}

// Stores each of the project files that a split scan left unread (`unread`) as a blob of `blobs`,
// hashed and written a piece at a time as it is read from the project, one after another, and
// copies that blob into the fresh workspace `files`; both sides of `stored` name it. A file that
// `unread.copies` took already is not read again: its copy becomes the blob (a further link to
// it where one can be made), and one it found gone is left out. A file gone since the scan is
// left out, as the scan leaves one. Each blob is noted in `written`. A failure names the file.
Status copy_unread_files(const UnreadProjectFiles& unread, const fs::path& files,
                         const fs::path& blobs, const ShutdownCheck& shutdown, FlushBatch& written,
                         StoredReview& stored) {
    if (unread.paths.empty())
        return {};
    TRY(create_folders(blobs));
    auto workspace = TRY(TreeWriter::open(files));
    for (const auto& path : unread.paths) {
        TRY(shutdown.status());
        TRY(check_workspace_path(path));
        std::string id;
        const auto* copied = unread.copies ? unread.copies->find(path) : nullptr;
        if (copied) {
            if (!*copied)
                continue;
            id = **copied;
            StoredReview one;
            one.after.emplace(path, id);
            auto linked = link_snapshot_blobs(unread.copies->folder(), blobs, one, written);
            if (!linked)
                return failure(lossy_path_text(unread.root / path) + ": " + linked.error());
        } else {
            auto file = TRY(open_unread_file(unread.project, unread.root, path));
            if (!file)
                continue;
            auto made = write_review_blob_streamed(blobs, *file, written, shutdown);
            if (!made)
                return failure(lossy_path_text(unread.root / path) + ": " + made.error());
            id = std::move(*made);
        }
        TRY(copy_blob_into(workspace, path, blobs / id));
        stored.after.insert_or_assign(path, id);
        stored.before.insert_or_assign(path, std::move(id));
    }
    return {};
}

// Removes a new proposal's folder unless kept: without its record it is no proposal, only what
// a copy that failed or was stopped had written.
class DiscardUnlessKept {
  public:
    explicit DiscardUnlessKept(fs::path folder) : m_folder(std::move(folder)) {}
    DiscardUnlessKept(const DiscardUnlessKept&) = delete;
    DiscardUnlessKept& operator=(const DiscardUnlessKept&) = delete;
    ~DiscardUnlessKept() {
        if (!m_kept)
            (void)remove_tree(m_folder);
    }
    void keep() { m_kept = true; }

  private:
    fs::path m_folder;
    bool m_kept = false;
};

// The new proposal's workspace, with its record and snapshot 0 staged in `records`; with
// `next_generation` also the blobs of snapshot 1. The files of `unread` (when given) are added
// on both sides, each read from the project as a stream once the others are written. The workspace
// is a copy left to the kernel's write-back, as the history's objects are; the blobs, the only copy
// of the project's files as they were before the turn, are noted in `records.files()`, so that they
// are flushed with the records, before the snapshot file names them. `workspace_written` (when
// given) is called once the workspace holds the files, before anything is flushed, so that what it
// starts goes on while they are. The copy stops at the backend's shutdown ("Backend is shutting
// down"); stopped or failed, it leaves nothing behind.
Result<CopiedProposal>
copy_workspace(const Backend& backend, const std::string& project_id,
               const std::optional<std::string>& thread_id, const FileMap& before,
               const FileMap& after, const UnreadProjectFiles* unread,
               const std::optional<std::string>& parent, bool next_generation, RecordBatch& records,
               const std::function<void(const Proposal&)>& workspace_written) {
    CopiedProposal copied;
    auto& proposal = copied.proposal;
    proposal.id = new_uuid_v4();
    proposal.project_id = project_id;
    proposal.state = "ready";
    proposal.thread_id = thread_id;
    proposal.parent = parent;
    auto files = TRY(proposal_files_dir(backend, proposal));
    DiscardUnlessKept discard(files.parent_path());
    TRY(create_folders(files));
    auto shutdown = backend.shutdown_check();
    auto path = TRY(proposal_snapshot_path(backend, proposal));
    // The workspace is written in parts on other threads while the contents are hashed and
    // stored here; all finish before anything else happens. A map with a path that is not plain
    // goes through write_workspace_changes instead, for its checks and messages.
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
        TRY(write_workspace_changes(files, {}, after));
    }
    auto& written = records.files();
    auto blobs = write_snapshot_blobs(review_blob_folder(path), before, after, shutdown, written);
    for (auto& writer : writers)
        TRY(writer.wait());
    copied.snapshot = TRY(std::move(blobs));
    if (unread)
        TRY(copy_unread_files(*unread, files, review_blob_folder(path), shutdown, written,
                              copied.snapshot));
    copied.snapshot.project_id = project_id;
    copied.snapshot.history_id = proposal.id;
    if (workspace_written)
        workspace_written(proposal);
    if (next_generation) {
        auto next = proposal;
        next.generation += 1;
        TRY(link_snapshot_blobs(review_blob_folder(path),
                                review_blob_folder(TRY(proposal_snapshot_path(backend, next))),
                                copied.snapshot, written));
    }
    // Snapshot 0 is named after the blobs are on disk, the record after snapshot 0.
    TRY(stage_review_naming_blobs(path, copied.snapshot, records));
    TRY(stage_proposal_state(backend, proposal, records));
    discard.keep();
    return copied;
}

} // namespace

Result<Proposal> copy_proposal_workspace(const Backend& backend, const std::string& project_id,
                                         const std::optional<std::string>& thread_id,
                                         const FileMap& before, const FileMap& after,
                                         const std::optional<std::string>& parent) {
    RecordBatch records;
    auto copied = TRY(copy_workspace(backend, project_id, thread_id, before, after, nullptr, parent,
                                     false, records, nullptr));
    TRY(commit_review_records(records));
    return std::move(copied.proposal);
}

Result<CopiedProposal>
copy_proposal_workspace_for_turn(const Backend& backend, const std::string& project_id,
                                 const std::optional<std::string>& thread_id, const FileMap& files,
                                 RecordBatch& records,
                                 const std::function<void(const Proposal&)>& workspace_written) {
    return copy_workspace(backend, project_id, thread_id, files, files, nullptr, std::nullopt, true,
                          records, workspace_written);
}

Result<CopiedProposal>
copy_proposal_workspace_for_turn(const Backend& backend, const std::string& project_id,
                                 const std::optional<std::string>& thread_id, const FileMap& files,
                                 const UnreadProjectFiles& unread, RecordBatch& records,
                                 const std::function<void(const Proposal&)>& workspace_written) {
    return copy_workspace(backend, project_id, thread_id, files, files, &unread, std::nullopt, true,
                          records, workspace_written);
}

Result<Folder> open_proposal_workspace(const Backend& backend, const Proposal& proposal) {
    return Folder::open(TRY(proposal_files_dir(backend, proposal)), Links::NoFollow);
}

Status write_workspace_changes(const fs::path& folder, const FileMap& old_files,
                               const FileMap& new_files) {
    if (old_files == new_files)
        return {};
    auto writer = TRY(TreeWriter::open(folder));
    return apply_file_changes(writer, old_files, new_files, {});
}

} // namespace quillora
