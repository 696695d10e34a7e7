#include "core/backend/state_store.hpp"
#include "core/history/commit_message.hpp"
#include "core/history/status.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/file_changes.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/proposal_workspace.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cerrno>

namespace quillora {

namespace fs = std::filesystem;

namespace {

bool is_working(const Proposal& proposal) {
    return proposal.state == "running" || proposal.state == "repairing";
}

bool is_busy(const Proposal& proposal) {
    return is_working(proposal) || proposal.state == "applying";
}

// Whether `inner` is `outer` or lies below it, compared component by component on canonical
// forms.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    auto canonical_inner = canonical_path(inner);
    auto canonical_outer = canonical_path(outer);
    if (!canonical_inner || !canonical_outer)
        return false;
    auto left = canonical_inner->begin();
    for (auto right = canonical_outer->begin(); right != canonical_outer->end(); ++right, ++left) {
        if (right->empty())
            continue;
        if (left == canonical_inner->end() || *left != *right)
            return false;
    }
    return true;
}

std::optional<Proposal> find_chat_proposal(const std::vector<Proposal>& proposals,
                                           const std::optional<std::string>& thread_id,
                                           const std::optional<std::string>& chat_id) {
    for (const auto& proposal : proposals) {
        if (proposal.state == "original")
            continue;
        if ((thread_id && proposal.thread_id == thread_id) ||
            (chat_id && proposal.chat_id == chat_id))
            return proposal;
    }
    return std::nullopt;
}

} // namespace

Result<Proposal> start_proposal(const Backend& backend, const std::string& project_id,
                                const std::optional<std::string>& thread_id,
                                const std::optional<std::string>& history_prompt,
                                const std::optional<std::string>& chat_id) {
    return start_proposal(backend, project_id, thread_id, history_prompt, chat_id, std::nullopt);
}

Result<Proposal> start_proposal(const Backend& backend, const std::string& project_id,
                                const std::optional<std::string>& thread_id,
                                const std::optional<std::string>& history_prompt,
                                const std::optional<std::string>& chat_id,
                                std::optional<SplitScan> project_files,
                                const std::function<void(const Proposal&)>& workspace_written) {
    auto guard = TRY(lock_projects(backend));
    if (exists_following_links(TRY(review_file_path(backend, project_id))))
        return failure("Resolve the legacy project review before starting concurrent proposals");
    auto open = TRY(list_proposals(backend, project_id));
    auto found = find_chat_proposal(open, thread_id, chat_id);
    if (found && is_busy(*found))
        return failure("This chat already has an active turn or application");
    Proposal proposal;
    // A new proposal's snapshot stays in hand as stored, its next generation's blobs in place,
    // so it is neither read back nor written again. The new blobs, snapshots and records of the
    // start are staged in `records` and go to disk together, each named after what it names.
    std::optional<StoredReview> stored;
    RecordBatch records;
    // A start that fails leaves what it made before the failure, as if each record had been
    // written as it was made: what is staged then is committed (a new proposal stays "ready").
    struct CommitStaged {
        RecordBatch& records;
        ~CommitStaged() {
            if (records.has_staged())
                (void)commit_review_records(records);
        }
    } commit_staged{records};
    if (found) {
        proposal = std::move(*found);
    } else {
        // The project folder opened once: its files and their bits are read through this opening,
        // so a link or another folder put at its path meanwhile is never copied.
        auto opened = TRY(open_project(backend, project_id));
        const auto& project = opened.project;
        if (lies_inside(TRY(data_folder(backend)), project.root))
            return failure(
                "Application data must be outside the document to isolate agent workspaces");
        auto project_folder = TRY(opened.handle.current_folder());
        auto files = project_files
                         ? std::move(*project_files)
                         : TRY(scan_open_project_files_split(project_folder, project.root));
        // The files the scan left unread are read through this opening too, but for those that
        // the history's first commit copied out of the project: those copies are taken instead.
        auto copied = TRY(copy_proposal_workspace_for_turn(
            backend, project_id, thread_id, files.read,
            UnreadProjectFiles{files.unread, opened.handle, project.root, files.copies.get()},
            records, workspace_written));
        // The agent finds each file with the project's permission bits (a script stays runnable).
        TRY(keep_file_modes(TRY(opened.handle.root_folder()),
                            TRY(open_proposal_workspace(backend, copied.proposal)), files.read));
        if (!files.unread.empty()) {
            FileMap unread;
            for (const auto& path : files.unread)
                unread.emplace_hint(unread.end(), path, Bytes{});
            TRY(keep_file_modes(TRY(opened.handle.root_folder()),
                                TRY(open_proposal_workspace(backend, copied.proposal)), unread));
        }
        proposal = std::move(copied.proposal);
        stored = std::move(copied.snapshot);
    }
    if (chat_id)
        proposal.chat_id = chat_id;
    proposal.error.reset();
    proposal.turn_id.reset();
    proposal.cancel_requested = false;
    Review snapshot;
    if (!stored)
        snapshot = TRY(load_proposal_snapshot(backend, proposal));
    auto& prompts = stored ? stored->history_prompts : snapshot.history_prompts;
    if (!proposal.commit_subject && !proposal.parent) {
        if (!prompts.empty())
            proposal.commit_subject = proposal_commit_subject(prompts.front());
        else if (history_prompt)
            proposal.commit_subject = proposal_commit_subject(*history_prompt);
    }
    auto project = TRY(find_project(backend, project_id));
    if (history_prompt && read_history_include_prompt(project.root))
        prompts.push_back(*history_prompt);
    proposal.generation += 1;
    auto path = TRY(proposal_snapshot_path(backend, proposal));
    if (stored)
        TRY(stage_review_naming_blobs(path, *stored, records));
    else
        TRY(stage_review(path, snapshot, records));
    proposal.state = proposal.parent ? "repairing" : "running";
    proposal.conflicts.clear();
    // Held from before the record says so until the turn ends, so that no start-up recovery
    // (another instance's or this one's, running in the background) ends the turn as interrupted.
    TRY(backend->proposal_owners.hold(proposal.id, TRY(proposal_dir(backend, proposal.id))));
    // The record is named after the snapshot it names (staged before it).
    auto saved = [&]() -> Status {
        TRY(stage_proposal_state(backend, proposal, records));
        return commit_review_records(records);
    }();
    if (!saved) {
        backend->proposal_owners.release(proposal.id);
        return failure(saved.error());
    }
    return proposal;
}

Status set_proposal_thread(const Backend& backend, Proposal& proposal,
                           const std::string& thread_id) {
    auto guard = TRY(lock_projects(backend));
    proposal.thread_id = thread_id;
    return save_proposal_state(backend, proposal);
}

Status finish_proposal_turn(const Backend& backend, const std::string& proposal_id, ThreadEnd how) {
    auto guard = TRY(lock_projects(backend));
    return finish_proposal_turn(backend, guard, proposal_id, how);
}

Result<std::optional<TurnEnding>> read_turn_ending(const Backend& backend, const ProjectsGuard&,
                                                   const std::string& proposal_id) {
    auto proposal = TRY(load_proposal_state(backend, proposal_id));
    if (!is_working(proposal))
        return std::optional<TurnEnding>();
    auto path = TRY(proposal_snapshot_path(backend, proposal));
    auto snapshot = TRY(load_stored_review_naming_blobs(path));
    auto next = proposal;
    next.generation += 1;
    auto next_blobs = review_blob_folder(TRY(proposal_snapshot_path(backend, next)));
    auto workspace = TRY(proposal_files_dir(backend, proposal));
    // The snapshot's contents are linked into the next generation's folder first, so that a file
    // the turn left as it was is found stored there; a blob missing fails the ending here, before
    // the workspace is read.
    FlushBatch linked;
    TRY(link_snapshot_blobs(review_blob_folder(path), next_blobs, snapshot, linked));
    TRY(flush_review_blobs(linked));
    return std::optional<TurnEnding>(TurnEnding{std::move(proposal), std::move(snapshot),
                                                std::move(next_blobs), std::move(workspace)});
}

Result<TurnFileIds> scan_turn_workspace(const TurnEnding& ending) {
    FlushBatch written;
    TurnFileIds files;
    TRY(visit_workspace_files_with_hidden(
        ending.workspace,
        [&](const Folder& folder, const char* name, std::string&& relative) -> Status {
            auto shown = ending.workspace / relative;
            auto file =
                folder.open_file(name, {.links = Links::NoFollow, .blocking = Blocking::NoWait});
            // As the scan reads a file: one gone since it was listed is passed over, one that is
            // a link by now is refused.
            if (!file &&
                (file.error() == os_error_text(ENOENT) || file.error() == os_error_text(EISDIR)))
                return {};
            if (!file && file.error() == os_error_text(ELOOP))
                return failure("Cannot isolate symbolic link: " + lossy_path_text(shown));
            if (!file)
                return failure(lossy_path_text(shown) + ": " + file.error());
            auto info = file->info();
            if (!info)
                return failure(lossy_path_text(shown) + ": " + info.error());
            if (info->type != EntryType::File)
                return failure(lossy_path_text(shown) + ": " + lossy_path_text(shown) +
                               " is not a regular file");
            auto id = write_review_blob_of_file(ending.next_blobs, *file, written);
            if (!id)
                return failure(lossy_path_text(shown) + ": " + id.error());
            files.insert_or_assign(std::move(relative), std::move(*id));
            return {};
        }));
    TRY(flush_review_blobs(written));
    return files;
}

Status save_turn_ending(const Backend& backend, const ProjectsGuard&, TurnEnding ending,
                        Result<TurnFileIds> files, ThreadEnd how) {
    // Read again: only the record the ending was read from is ended.
    auto now = TRY(load_proposal_state(backend, ending.proposal.id));
    if (now.generation != ending.proposal.generation || now.state != ending.proposal.state)
        return {};
    auto& proposal = ending.proposal;
    if (!files) {
        proposal.state = "invalid";
        proposal.error = files.error();
        TRY(save_proposal_state(backend, proposal));
        TRY(emit_project_review(backend, {{"projectId", proposal.project_id}}));
        return failure(files.error());
    }
    ending.snapshot.after = std::move(*files);
    proposal.generation += 1;
    // Every blob the file names is in the next generation's folder and on disk (the scan).
    TRY(store_review_naming_blobs(TRY(proposal_snapshot_path(backend, proposal)), ending.snapshot));
    proposal.state =
        how == ThreadEnd::Interrupted || proposal.cancel_requested ? "interrupted" : "ready";
    TRY(save_proposal_state(backend, proposal));
    return emit_project_review(backend, {{"projectId", proposal.project_id}});
}

Status finish_proposal_turn(const Backend& backend, const ProjectsGuard& held,
                            const std::string& proposal_id, ThreadEnd how) {
    // The turn is over for this backend whatever is saved below; one whose record still says
    // "running" then is ended by the next start-up recovery.
    struct Released {
        const Backend& backend;
        const std::string& id;
        ~Released() { backend->proposal_owners.release(id); }
    } released{backend, proposal_id};
    auto ending = TRY(read_turn_ending(backend, held, proposal_id));
    if (!ending)
        return {};
    auto files = scan_turn_workspace(*ending);
    return save_turn_ending(backend, held, std::move(*ending), std::move(files), how);
}

Status end_turn_proposals(const Backend& backend, const std::string& project_id,
                          const std::string& thread_id, const std::optional<std::string>& turn_id) {
    auto open = TRY(list_proposals(backend, project_id));
    for (const auto& proposal : open) {
        if (proposal.thread_id != thread_id)
            continue;
        if (proposal.turn_id && proposal.turn_id != turn_id)
            continue;
        TRY(finish_proposal_turn(backend, proposal.id, ThreadEnd::Completed));
    }
    return {};
}

Status end_thread_proposals(const Backend& backend, const std::string& project_id,
                            const std::string& thread_id, ThreadEnd how) {
    auto open = TRY(list_proposals(backend, project_id));
    for (const auto& proposal : open)
        if (proposal.thread_id == thread_id)
            TRY(finish_proposal_turn(backend, proposal.id, how));
    return {};
}

Status set_proposal_turn(const Backend& backend, const std::string& proposal_id,
                         const std::string& turn_id) {
    auto guard = TRY(lock_projects(backend));
    auto proposal = TRY(load_proposal_state(backend, proposal_id));
    proposal.turn_id = turn_id;
    return save_proposal_state(backend, proposal);
}

Status mark_proposals_cancelled(const Backend& backend, const std::string& project_id,
                                const std::string& thread_id) {
    auto guard = TRY(lock_projects(backend));
    auto open = TRY(list_proposals(backend, project_id));
    for (auto& proposal : open) {
        if (proposal.thread_id != thread_id || !is_working(proposal))
            continue;
        proposal.cancel_requested = true;
        TRY(save_proposal_state(backend, proposal));
    }
    return {};
}

Status record_steer_prompt(const Backend& backend, const std::string& project_id,
                           const std::string& thread_id, const std::string& text) {
    auto guard = TRY(lock_projects(backend));
    auto open = TRY(list_proposals(backend, project_id));
    for (auto& proposal : open) {
        if (proposal.thread_id != thread_id || !is_working(proposal))
            continue;
        auto snapshot = TRY(load_proposal_snapshot(backend, proposal));
        if (snapshot.history_prompts.empty())
            continue;
        snapshot.history_prompts.push_back(text);
        proposal.generation += 1;
        TRY(store_review(TRY(proposal_snapshot_path(backend, proposal)), snapshot));
        TRY(save_proposal_state(backend, proposal));
    }
    return {};
}

} // namespace quillora
