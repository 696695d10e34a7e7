/*
 * Turns a proposal that met conflicts into a second one for an agent to repair. The merged files
 * become the new workspace, both sides of the old snapshot are written beside them, and the two
 * records are saved, the new one first. The answer pairs the new id with a prompt built from the
 * conflicts and changes.
 */
#include "core/proposals/proposal_repair.hpp"

#include "core/proposals/file_changes.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/proposal_workspace.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

Result<Json> repair_proposal(const Backend& backend, Folder project, Proposal old,
                             const FileMap& current, const FileMap& merged,
                             const std::vector<std::string>& conflicts, const Review& snapshot) {
    auto repair = TRY(
        copy_proposal_workspace(backend, old.project_id, old.thread_id, current, merged, old.id));
    // Each file keeps its permission bits: the project's where it has the file, else those the
    // earlier workspace gave it.
    if (auto earlier = open_proposal_workspace(backend, old))
        TRY(keep_file_modes(std::move(*earlier), TRY(open_proposal_workspace(backend, repair)),
                            merged));
    // This pass runs last so that the project's bits win over those just copied from the earlier
    // workspace.
    TRY(keep_file_modes(std::move(project), TRY(open_proposal_workspace(backend, repair)), merged));
    repair.chat_id = old.chat_id;
    repair.commit_subject = old.commit_subject;
    auto intent = TRY(proposal_files_dir(backend, repair)) / ".codexorvel" / "repair-intent";
    // Each side is written against an empty base, so unchanged files are included too.
    for (const auto* side : {&snapshot.before, &snapshot.after}) {
        auto folder = intent / (side == &snapshot.before ? "before" : "after");
        TRY(create_folders(folder));
        TRY(write_workspace_changes(folder, {}, *side));
    }
    TRY(save_proposal_state(backend, repair));
    old.state = "original";
    TRY(save_proposal_state(backend, old));

    // With a and b before and only an edited a after, a lands here and b in the deleted list. The
    // text is lossy; exact bytes are in the intent folders.
    Json intended = Json::object();
    for (const auto& [path, bytes] : snapshot.after) {
        if (path_changed(snapshot.before, snapshot.after, path))
            intended[path] =
                lossy_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    Json deleted = Json::array();
    for (const auto& [path, bytes] : snapshot.before)
        if (!snapshot.after.contains(path))
            deleted.push_back(path);
    Json diagnostics = {
        {"conflicts", conflicts}, {"deletedFiles", deleted}, {"intendedChanges", intended}};
    // The replace handler keeps invalid UTF-8 in a path or conflict from throwing.
    return Json{{"proposalId", repair.id},
                {"prompt", k_repair_prompt +
                               diagnostics.dump(-1, ' ', false, Json::error_handler_t::replace)}};
}

} // namespace quillora
