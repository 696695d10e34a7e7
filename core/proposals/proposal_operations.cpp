#include "core/proposals/proposal_operations.hpp"

#include "core/backend/counted_read.hpp"
#include "core/backend/shutdown_check.hpp"
#include "core/backend/state_store.hpp"
#include "core/history/history_state.hpp"
#include "core/history/restore.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/application_recovery.hpp"
#include "core/proposals/application_rollback.hpp"
#include "core/proposals/file_changes.hpp"
#include "core/proposals/held_project_checks.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/kept_contents.hpp"
#include "core/proposals/project_path_walk.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_merge.hpp"
#include "core/proposals/proposal_repair.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/file_change.hpp"
#include "core/review/review_by_blobs.hpp"
#include "core/review/review_store.hpp"
#include "core/services/service_args.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/runtime/counted_growth.hpp"

#include <algorithm>

namespace quillora {

namespace fs = std::filesystem;

namespace {

Json optional_json(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

std::string text_of(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> list_operation(const Backend& backend, const std::string& project_id) {
    auto guard = TRY(lock_projects(backend));
    Json entries = Json::array();
    // The contents listed, counted until the text is made of them.
    MemoryAccount::Charge room;
    for (const auto& proposal : TRY(list_proposals(backend, project_id)))
        entries.push_back(TRY(list_proposal_changes(backend, project_id, proposal, room)));
    return text_of(entries);
}

// The reply is written straight to text: the file's bytes can be large. The snapshot is read
// naming its blobs (each checked a piece at a time), and only the file asked for is read, its
// room and that of its byte list's text counted before (refused at once, by name, past what the
// whole lets them hold).
Result<std::string> read_operation(const Backend& backend, const std::string& project_id,
                                   const std::string& proposal_id, const Proposal& record,
                                   const Json& args) {
    std::string path = TRY(require_string_arg(args, "path"));
    auto snapshot = TRY(load_blob_review(TRY(proposal_snapshot_path(backend, record))));
    auto side_arg = args.find("side");
    bool base = side_arg != args.end() && side_arg->is_string() && *side_arg == "base";
    const auto& side = base ? snapshot.stored.before : snapshot.stored.after;
    auto content = TRY(blob_content(snapshot, side, path));
    // The bytes, and their list's text: up to four characters a byte ("255,").
    constexpr std::size_t k_read_cost = 5;
    MemoryAccount::Charge room;
    if (content) {
        auto largest = largest_counted_read(ReadCost::Text) / k_read_cost;
        if (content->size > largest)
            return failure(larger_than_whole(
                path + " (" + std::to_string(content->size) + " bytes)", largest));
    }
    TRY(check_stored_review_blobs(snapshot.stored, snapshot.folder));
    Json files = Json::array();
    for (const auto& [file, id] : side)
        files.push_back(file);
    // Keys in sorted order, "bytes" first.
    Json rest = {{"files", std::move(files)},
                 {"generation", record.generation},
                 {"projectId", project_id},
                 {"proposalId", proposal_id},
                 {"threadId", optional_json(record.thread_id)},
                 {"workspaceId", record.id}};
    std::string tail = text_of(rest);
    std::string text = "{\"bytes\":";
    if (content) {
        TRY(take_room(room, static_cast<std::size_t>(content->size) * k_read_cost,
                      backend.shutdown_check(), RoomWait::AtOnce));
        auto bytes = TRY(read_review_blob(snapshot.folder, content->id, BlobRoom::HeldByCaller));
        // Made at its size within the room taken: grown by appends, it could take twice that.
        text.reserve(text.size() + 4 * bytes.size() + 3 + tail.size());
        append_json_byte_array(text, bytes);
    } else {
        text += "null";
    }
    text += ',';
    text.append(tail, 1, std::string::npos);
    return text;
}

// Undoes, as far as its journal allows, an application that stopped and cannot be finished, and
// removes its journal. What cannot be put back is named in the project's history warning; a
// journal that cannot be read undoes nothing.
// `project` is the project folder as the discard opened it; without it (it cannot be opened) every
// path the application changes is named as not undone.
Status abandon_application(const Backend& backend, const fs::path& root, TreeWriter* project,
                           const Proposal& record) {
    auto folder = TRY(proposal_dir(backend, record.id));
    auto journal_file = folder / "application.json";
    if (!exists_following_links(journal_file))
        return {};
    std::vector<std::string> kept;
    // Read under the projects lock: counted at once, never waiting for room.
    auto counted = read_journal_file(journal_file, backend.shutdown_check(), RoomWait::AtOnce);
    // A read the shutdown cut is no unreadable journal: it stays for the next start to settle.
    if (!counted && backend.shutdown_check().raised())
        return failure(counted.error());
    auto journal = counted ? Result<Journal>(std::move(counted->journal))
                           : Result<Journal>(failure(counted.error()));
    if (journal && project) {
        kept = roll_back_application(*project, root, *journal, nullptr);
    } else if (journal) {
        for (const auto& path : union_paths(journal->before, journal->after))
            if (path_changed(journal->before, journal->after, path) && check_workspace_path(path))
                kept.push_back(path);
    }
    TRY(remove_journal_file(journal_file));
    remove_atomic_temporaries_in(folder);
    auto shutdown = backend.subscribe_shutdown();
    if (!journal)
        set_history_warning(root, "Discarded application not undone: " + journal.error(),
                            &shutdown);
    else if (!kept.empty())
        set_history_warning(root, with_paths_not_undone("Discarded application", kept), &shutdown);
    return {};
}

Result<std::string> discard_operation(const Backend& backend, const std::string& project_id,
                                      const fs::path& project_root, const std::string& proposal_id,
                                      std::uint64_t generation) {
    auto guard = TRY(lock_projects(backend));
    auto fresh = TRY(load_proposal_state(backend, proposal_id));
    // A final state is never rewritten: an applied proposal's change is in the project and its
    // history, whatever another window or instance still shows.
    if (fresh.project_id != project_id || fresh.generation != generation ||
        fresh.state == "running" || fresh.state == "repairing" ||
        is_closed_proposal_state(fresh.state))
        return failure("Proposal is busy or changed");
    // An application in progress runs under this lock: an "applying" proposal seen here is one
    // that stopped, and discarding it undoes what its journal says it wrote, unless the start-up
    // of an instance is finishing it (holding the proposal's folder, outside this lock).
    std::optional<FileLock> claim;
    if (fresh.state == "applying") {
        auto claimed = FileLock::try_acquire(TRY(proposal_dir(backend, proposal_id)));
        if (claimed && !*claimed)
            return failure("Proposal is busy or changed");
        if (claimed)
            claim.emplace(std::move(**claimed));
        // The project is opened once, for the undo: never through a link at its path.
        auto opened = open_project(backend, project_id);
        TRY(abandon_application(backend, project_root, opened ? &opened->handle : nullptr, fresh));
    }
    fresh.state = "discarded";
    TRY(save_proposal_state(backend, fresh));
    if (fresh.parent) {
        auto parent = TRY(load_proposal_state(backend, *fresh.parent));
        if (!is_closed_proposal_state(parent.state)) {
            parent.state = "conflicts";
            TRY(save_proposal_state(backend, parent));
        }
    }
    remove_proposal_files(backend, fresh);
    (void)emit_project_review(backend, {{"projectId", project_id}});
    return std::string("null");
}

// The paths the proposal adds or changes must obey the project's path rules; one that names a
// folder of the project now is a conflict.
Status check_folder_paths(TreeWriter& project, const fs::path& root, const FileMap& current,
                          MergeChanges& merge, const ShutdownCheck& stop) {
    ProjectPathWalk walk(held_project_root(project, root));
    for (const auto& path : merge.proposal_paths) {
        TRY(stop.status());
        auto place = TRY(walk.check(path));
        TRY(check_workspace_path(path));
        bool folder = place.along == PathPlace::Along::ByPath
                          ? is_directory_following_links(place.resolved)
                          : place.entry && place.entry->type == EntryType::Folder;
        if (folder) {
            merge.conflicts.push_back(path);
            if (current.contains(path))
                merge.changes[path] = std::nullopt;
            else
                merge.changes.erase(path);
        }
    }
    auto& conflicts = merge.conflicts;
    std::sort(conflicts.begin(), conflicts.end());
    conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
    return {};
}

Result<std::string> save_conflicts(const Backend& backend, Proposal fresh,
                                   const MergeChanges& merge) {
    fresh.state = "conflicts";
    fresh.conflicts = merge.conflicts;
    TRY(save_proposal_state(backend, fresh));
    return text_of(Json{{"conflicts", merge.conflicts}});
}

// The contents kept on disk (kept_contents.hpp) of the project (`ours`) and the proposal
// (`theirs`) that an application reads.
struct KeptSides {
    ContentFiles ours;
    ContentFiles theirs;
};

// Applies a merge without conflicts, the project checked under the history lock that `checked`
// holds against the scan `current`.
Result<std::string> apply_operation(const Backend& backend, OpenProject& project, Proposal fresh,
                                    const std::string& target, CheckedProject checked,
                                    FileMap current, MergeChanges merge,
                                    const std::vector<std::string>& prompts,
                                    const KeptSides& kept) {
    // The journal holds the changed paths only (all that its file keeps); the project was
    // checked against the whole scan. The contents move from the scan and the merge into it;
    // those kept on disk go with their files.
    Journal journal{std::move(fresh), {}, {}, target};
    for (auto& [path, content] : merge.changes) {
        if (auto ours = current.extract(path)) {
            if (const auto* large = kept_content_of(kept.ours, path, ours.mapped()))
                journal.kept_before.emplace(path, *large);
            journal.before.insert(journal.before.end(), std::move(ours));
        }
        if (content) {
            if (const auto* large = kept_content_of(kept.theirs, path, *content))
                journal.kept_after.emplace(path, *large);
            journal.after.emplace_hint(journal.after.end(), path, std::move(*content));
        }
    }
    current.clear();
    merge.changes.clear();
    auto warning =
        TRY(apply_proposal(backend, project, std::move(journal), std::move(checked), prompts));
    (void)emit_project_review(backend, {{"projectId", project.project.id}});
    return text_of(Json{{"conflicts", Json::array()}, {"historyWarning", optional_json(warning)}});
}

} // namespace

Result<Proposal> check_proposal_reviewable(const Backend& backend, const std::string& project_id,
                                           const std::string& proposal_id,
                                           std::uint64_t generation) {
    auto record = TRY(load_proposal_state(backend, proposal_id));
    if (record.project_id != project_id || record.generation != generation)
        return failure("Proposal changed; reload before reviewing");
    if (record.state != "ready" && record.state != "interrupted" && record.state != "conflicts")
        return failure("Proposal is not ready for review");
    return record;
}

Result<std::string> run_proposal_operation(const Backend& backend, const std::string& project_id,
                                           const std::string& operation, const Json& args) {
    TRY(find_project(backend, project_id));
    if (operation == "proposal_recover") {
        auto guard = TRY(lock_projects(backend));
        // Stopped by the shutdown, it answers so: what it left is finished at the next start.
        TRY(recover_interrupted_application(backend, guard));
        return std::string("null");
    }
    if (operation == "proposal_list")
        return list_operation(backend, project_id);

    const Json& object = args.is_object() ? args : Json::object();
    auto id_arg = object.find("proposalId");
    if (id_arg == object.end() || !id_arg->is_string())
        return failure("Missing proposalId");
    std::string proposal_id = id_arg->get<std::string>();
    auto generation = unsigned_arg(object, "generation");
    if (!generation)
        return failure("Missing generation");
    auto record = TRY(load_proposal_state(backend, proposal_id));
    if (record.project_id != project_id || record.generation != *generation)
        return failure("Stale proposal request");
    if (operation == "proposal_read")
        return read_operation(backend, project_id, proposal_id, record, object);
    // Applying needs only the files the proposal changed: the others merge to the project's own.
    // It holds no large file whole: those stay on disk, named by their ids.
    bool applying = operation == "proposal_apply";
    KeptSides kept;
    ContentFiles kept_base;
    auto snapshot =
        TRY(applying ? load_proposal_snapshot_changes_kept(backend, record, kept_base, kept.theirs)
                     : load_proposal_snapshot(backend, record));
    if (operation == "proposal_discard")
        return discard_operation(backend, project_id, TRY(find_project(backend, project_id)).root,
                                 proposal_id, *generation);
    // The project is opened once, here: every read of its folders and every write, undo and
    // check below goes through this opening, never through its path again.
    auto opened = TRY(open_project(backend, project_id));
    const auto& project = opened.project;

    // A restore stopped half-way is settled before the merge reads the project's files.
    {
        auto shutdown = backend.subscribe_shutdown();
        auto guard = TRY(lock_history(project.root, &shutdown));
        TRY(settle_restore_in_held_project(guard, opened.handle, project.root));
    }
    // Until "applying" is saved a stop changes nothing: it is heard between the reads, between
    // the files of the merge, and before each read of the whole project.
    auto stop = backend.shutdown_check();
    TRY(stop.status());
    auto target = TRY(read_git_target(opened.handle, project.root));
    auto project_folder = TRY(writer_root_folder(opened.handle));
    MemoryAccount::Charge scan_room;
    auto current =
        TRY(applying ? scan_project_keeping_large(project_folder, project.root, opened.handle,
                                                  kept.ours, scan_room, stop)
                     : scan_open_project_files_with_hidden(project_folder, project.root));
    TRY(stop.status());
    std::vector<MemoryAccount::Charge> merge_rooms;
    if (applying) {
        TRY(keep_large_paths_together(
            snapshot.before, snapshot.after, current, kept_base, kept.theirs, kept.ours,
            review_blob_folder(TRY(proposal_snapshot_path(backend, record)))));
        TRY(hold_large_paths_to_merge(snapshot.before, snapshot.after, current, kept_base,
                                      kept.theirs, kept.ours, opened.handle, project.root,
                                      merge_rooms, stop));
    }
    auto ours_ids = kept_content_ids(kept.ours);
    MergeChanges merge;
    {
        auto repository = TRY(open_merge_repository(backend, proposal_id));
        // An application has no further use for the proposal's bytes: the merge moves them on.
        merge = TRY(operation == "proposal_apply"
                        ? merge_proposal_changes_taking_theirs(repository.get(), snapshot.before,
                                                               snapshot.after, current, stop)
                        : merge_proposal_changes(repository.get(), snapshot.before, snapshot.after,
                                                 current, stop));
    }
    TRY(check_folder_paths(opened.handle, project.root, current, merge, stop));
    if (operation == "proposal_apply") {
        // Its memory serves what follows instead of fresh pages.
        snapshot.before = {};
        snapshot.after = {};
        reached_apply_step(ApplyStep::Merged);
    }

    auto guard = TRY(lock_projects(backend));
    auto fresh = TRY(check_proposal_reviewable(backend, project_id, proposal_id, *generation));
    TRY(stop.status());
    if (operation == "proposal_apply" && merge.conflicts.empty()) {
        // Checked once, under the history lock that the acceptance keeps until its commit: no
        // history step (a restore) can change the project between the check and the journal.
        auto checked =
            TRY(check_project_for_acceptance(backend, opened.handle, project.root, target, current,
                                             ProjectCheck::AfterMerge, &kept.ours));
        return apply_operation(backend, opened, std::move(fresh), target, std::move(checked),
                               std::move(current), std::move(merge), snapshot.history_prompts,
                               kept);
    }
    {
        auto held = TRY(held_project_root(opened.handle, project.root));
        if (!TRY(project_files_with_hidden_equal(held, project.root, current,
                                                 ours_ids.empty() ? nullptr : &ours_ids)))
            return failure("Main document changed during merge; retry");
    }
    if (operation == "proposal_repair") {
        auto reply = TRY(repair_proposal(
            backend, TRY(writer_root_folder(opened.handle)), std::move(fresh), current,
            merged_files(current, merge.changes), merge.conflicts, snapshot));
        return text_of(reply);
    }
    if (operation == "proposal_apply")
        return save_conflicts(backend, std::move(fresh), merge);
    return failure("Unknown proposal operation");
}

} // namespace quillora
