#include "core/proposals/application_recovery.hpp"

#include "core/backend/state_store.hpp"
#include "core/history/history_state.hpp"
#include "core/history/recording.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/journal.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/json/json_store.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

bool same_entry(const FileMap& files, const FileMap& other, const std::string& path) {
    return !path_changed(files, other, path);
}

// Lets the history finish the recordings it holds as pending, so that a branch moved by an
// interrupted recording is seen with its bookkeeping done.
void finish_pending_recordings(const fs::path& root) {
    auto lock = history_lock(root);
    auto guard = lock->lock();
    if (!guard)
        return;
    auto state = load_history_state(root);
    if (!state || state->pending.empty())
        return;
    (void)record_history_changes(root, *state);
}

// Finishes one interrupted application; the message of the step that stops it otherwise.
Status finish_application(const Backend& backend, const Proposal& record,
                          const fs::path& journal_path) {
    auto text = TRY(read_file_text(journal_path));
    auto journal = TRY(deserialize_journal(text));
    auto project = TRY(find_project(backend, record.project_id));
    if (journal.target) {
        finish_pending_recordings(project.root);
        auto current = TRY(read_git_target(project.root));
        if (current != *journal.target &&
            !TRY(history_operation_completed(project.root, record.id)))
            return failure("Interrupted application: return to its original Git branch and "
                           "revision before retrying");
    }
    auto current = TRY(scan_project_files_with_hidden(project.root));
    for (const auto* side : {&journal.before, &journal.after}) {
        for (const auto& [path, bytes] : *side) {
            if (!path_changed(journal.before, journal.after, path))
                continue;
            if (same_entry(current, journal.before, path) ||
                same_entry(current, journal.after, path))
                continue;
            return failure("Interrupted application has an external edit: " + path);
        }
    }
    FileMap target = current;
    for (const auto* side : {&journal.before, &journal.after}) {
        for (const auto& [path, bytes] : *side) {
            if (!path_changed(journal.before, journal.after, path))
                continue;
            auto after = journal.after.find(path);
            if (after != journal.after.end())
                target[path] = after->second;
            else
                target.erase(path);
        }
    }
    TRY(apply_file_changes(project.root, current, target));
    TRY(apply_proposal(backend, journal, std::nullopt));
    return {};
}

void record_failure(const Backend& backend, Proposal record, const std::string& message) {
    record.error = message;
    (void)save_proposal_state(backend, record);
    if (auto project = find_project(backend, record.project_id))
        set_history_warning(project->root, message);
}

} // namespace

void recover_interrupted_application(const Backend& backend, ApplicationRecovery when) {
    // Without a proposals folder nothing can be unfinished; the start-up creates nothing.
    auto data = data_folder(backend);
    if (!data)
        return;
    auto root = *data / "proposals";
    if (!is_directory_following_links(root))
        return;
    auto reader = FolderReader::open(root);
    if (!reader)
        return;
    std::vector<std::string> names;
    for (;;) {
        auto entry = reader->next();
        if (!entry || !*entry)
            break;
        names.push_back(lossy_utf8((*entry)->d_name));
    }
    for (const auto& id : names) {
        auto record = load_proposal_state(backend, id);
        if (!record)
            continue;
        auto journal_path = root / id / "application.json";
        if (!exists_following_links(journal_path)) {
            if (when == ApplicationRecovery::AtStartUp)
                (void)finish_proposal_turn(backend, id, ThreadEnd::Interrupted);
            continue;
        }
        if (auto finished = finish_application(backend, *record, journal_path); !finished)
            record_failure(backend, *record, finished.error());
    }
}

} // namespace quillora
