/*
 * Maps proposals to their folders on disk and reads, writes, announces, lists and cleans up what
 * is kept there. Paths are built in a chain from the root through the id's folder to the workspace
 * or snapshot, so a bad id fails before any file is touched. A record's generation selects its
 * snapshot, so a new snapshot has to be stored before the record that names it. Removal relies on
 * the listing to learn whether an open proposal still needs a workspace.
 */
#include "core/proposals/proposal_store.hpp"

#include "core/backend/state_store.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/review_coding.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <memory>
#include <set>
#include <system_error>
#include <utility>

namespace quillora {

namespace fs = std::filesystem;

// The other path helpers and the listing come through here, so even a read creates the root when
// it is missing.
Result<fs::path> proposals_root(const Backend& backend) {
    auto root = TRY(data_folder(backend)) / "proposals";
    TRY(create_folders(root));
    return root;
}

// Parsing comes before joining, so text such as "../x" never becomes part of a path.
Result<fs::path> proposal_dir(const Backend& backend, std::string_view proposal_id) {
    TRY(parse_uuid(proposal_id));
    return TRY(proposals_root(backend)) / std::string(proposal_id);
}

Result<fs::path> proposal_files_dir(const Backend& backend, const Proposal& proposal) {
    return TRY(proposal_dir(backend, proposal.id)) / "files";
}

// Generation 3 gives "snapshot-3.json". Raising the generation first therefore writes a new file
// and leaves the one the saved record names intact.
Result<fs::path> proposal_snapshot_path(const Backend& backend, const Proposal& proposal) {
    return TRY(proposal_dir(backend, proposal.id)) /
           ("snapshot-" + std::to_string(proposal.generation) + ".json");
}

Result<Proposal> load_proposal_state(const Backend& backend, std::string_view proposal_id) {
    auto folder = TRY(proposal_dir(backend, proposal_id));
    auto path = folder / "state.json";
    auto text = TRY(read_stored_record(path, k_proposal_record_bytes));
    return decode_stored_record(path.native(), [&] { return deserialize_proposal(text); });
}

Status save_proposal_state(const Backend& backend, const Proposal& proposal) {
    auto folder = TRY(proposal_dir(backend, proposal.id));
    TRY(write_json_store(folder / "state.json", serialize_proposal(proposal)));
    // Reached only after the write succeeded, so listeners are not told of a state that is not on
    // disk.
    announce_proposal_state(backend, proposal);
    return {};
}

Status stage_proposal_state(const Backend& backend, const Proposal& proposal, RecordBatch& batch) {
    auto folder = TRY(proposal_dir(backend, proposal.id));
    // The callback holds its own copies, because it runs when the batch names the file and the
    // caller's record may have changed or gone by then.
    return stage_json_record(batch, folder / "state.json", serialize_proposal(proposal),
                             [backend, proposal] { announce_proposal_state(backend, proposal); });
}

// Absent texts are sent as null, so the keys are present in each event. The same id goes out as
// both workspaceId and proposalId.
void announce_proposal_state(const Backend& backend, const Proposal& proposal) {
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
        // Only the program's own folders are proposals: a folder whose name is not a proposal id
        // (a copy made by hand, a file manager's trash) is left out, as is one without a record.
        auto name = lossy_utf8(entry->name_view());
        // The name must equal its parsed form: an upper-case UUID parses but differs, and is
        // skipped.
        if (auto id = parse_uuid(name); !id || *id != name)
            continue;
        if (!exists_following_links(root / entry->name / "state.json"))
            continue;
        // The project is known only once the record is read, so a damaged record of one project
        // also fails the listing of another.
        auto proposal = TRY(load_proposal_state(backend, name));
        if (proposal.project_id == project_id && !is_closed_proposal_state(proposal.state))
            open.push_back(std::move(proposal));
    }
    return open;
}

// A failed listing comes back as an error, not as "none open".
Result<bool> has_open_proposals(const Backend& backend, std::string_view project_id) {
    auto open = TRY(list_proposals(backend, project_id));
    return !open.empty();
}

// Whatever cannot be settled here keeps the workspace. If A is closed and an open B names A as
// parent, A's files stay; once B is closed too, a new call for A returns them.
std::optional<fs::path> proposal_files_to_remove(const Backend& backend, const Proposal& proposal) {
    if (!is_closed_proposal_state(proposal.state))
        return std::nullopt;
    // A listing that fails may hide a child, so it counts as a reason to keep the files.
    auto open = list_proposals(backend, proposal.project_id);
    if (!open)
        return std::nullopt;
    for (const auto& other : *open)
        if (other.parent == proposal.id)
            return std::nullopt;
    auto files = proposal_files_dir(backend, proposal);
    if (!files)
        return std::nullopt;
    return *files;
}

// Only the "files" folder goes; the record and snapshots stay, so a removal that failed can be
// tried again.
void remove_proposal_files(const Backend& backend, const Proposal& proposal) {
    if (auto files = proposal_files_to_remove(backend, proposal))
        (void)remove_tree(*files);
}

} // namespace quillora
