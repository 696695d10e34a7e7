#include "core/history/status.hpp"

#include "core/history/history_reading.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_files.hpp"
#include "core/history/recording.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/restore.hpp"
#include "core/history/storage/index_lock.hpp"

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr const char* k_head_changed_message =
    "History retry paused: HEAD changed a captured file. Captured changes remain available in "
    ".codexorvel/history-state.json";

// Moves the held operation onto the current HEAD when HEAD left every captured file alone.
Status rebase_held_operation(git_repository* repo, const fs::path& project, Operation& operation,
                             git_commit* current) {
    TreeHandle base_tree;
    CommitHandle base_commit;
    if (operation.head) {
        git_oid oid;
        if (int code = git_oid_fromstr(&oid, operation.head->c_str()); code < 0)
            return failure(git_error_text(code));
        base_commit = TRY(git_make<CommitHandle>(
            [&](git_commit** out) { return git_commit_lookup(out, repo, &oid); }));
        git_tree* tree = nullptr;
        if (git_commit_tree(&tree, base_commit.get()) == 0)
            base_tree.reset(tree);
    }
    TreeHandle current_tree;
    if (current) {
        git_tree* tree = nullptr;
        if (git_commit_tree(&tree, current) == 0)
            current_tree.reset(tree);
    }
    // Compared by blob id: no file of either tree is read, and a captured content is hashed.
    auto base_ids = TRY(collect_tree_ids(repo, project, base_tree.get()));
    auto current_ids = TRY(collect_tree_ids(repo, project, current_tree.get()));
    // Whether HEAD left `path` alone, or holds what the operation gives it (`id`; none: removed).
    auto untouched = [&](const std::string& path, const git_oid* id) {
        auto base = base_ids.find(path);
        auto now = current_ids.find(path);
        bool in_base = base != base_ids.end();
        bool in_current = now != current_ids.end();
        return (in_base && in_current && git_oid_equal(&base->second.id, &now->second.id)) ||
               (!in_base && !in_current) ||
               (id ? in_current && git_oid_equal(&now->second.id, id) : !in_current);
    };
    for (const auto& [path, content] : operation.patch) {
        git_oid id{};
        if (content)
            (void)git_odb_hash(&id, content->data(), content->size(), GIT_OBJECT_BLOB);
        if (!untouched(path, content ? &id : nullptr))
            return failure(k_head_changed_message);
    }
    // A streamed file is compared by its blob.
    for (const auto& [path, id] : operation.blobs)
        if (!untouched(path, &id))
            return failure(k_head_changed_message);
    operation.head =
        current ? std::optional<std::string>(oid_hex(*git_commit_id(current))) : std::nullopt;
    return {};
}

} // namespace

namespace {

// Whether the project folder held by `project` has an old history archive at `folder`: a `.git`
// there, looked for through the held folders, never through a link (a link on the way or at
// `.git` leads out of the project and is no archive of it). What cannot be examined is none.
bool holds_archive(ProjectHandle& project, const char* folder) {
    auto entered = project.enter_existing(folder);
    if (!entered || !*entered)
        return false;
    auto git = project.info(".git");
    return git && *git && ((*git)->type == EntryType::Folder || (*git)->type == EntryType::File);
}

Result<Json> read_status(const HistoryReading& reading, const fs::path& project,
                         const HistoryState& state) {
    git_repository* repo = reading.repo();
    Json status = Json::object();
    status["includePrompt"] = state.include_prompt;
    if (state.warning)
        status["warning"] = *state.warning;
    else if (state.restoring)
        status["warning"] = interrupted_restore_warning(*state.restoring);
    else if (!state.pending.empty())
        status["warning"] = k_interrupted_recording_warning;
    else
        status["warning"] = nullptr;
    status["pending"] = state.pending.size();
    status["repositoryPath"] = git_repository_path(repo);
    status["archivePath"] = nullptr;
    for (const char* candidate : {".codexorvel/history", ".claudeorvel/history.git"}) {
        if (holds_archive(*reading.place().opening, candidate)) {
            status["archivePath"] = (project / candidate).string();
            break;
        }
    }
    auto quiet = reading.check_quiet();
    status["blockedReason"] = quiet ? Json(nullptr) : Json(quiet.error());
    return status;
}

} // namespace

Result<Json> read_history_status(const fs::path& project) {
    // The state is read through the opening of the project the read begins with.
    HistoryStepBeginning step;
    HistoryState state;
    if (auto begun = step.begin(project))
        state = TRY(load_history_state(step.opening(), project));
    else if (!begun.error().ends_with("(os error 2)"))
        return failure(begun.error());
    // A project folder that is not there has no state yet: the read below answers for it.
    HistoryReading reading;
    TRY(reading.begin(project));
    return reading.answer(read_status(reading, project, state));
}

Status set_history_include_prompt(const fs::path& project, bool enabled, HistoryStop stop) {
    HistoryStepBeginning step;
    TRY(step.begin(project));
    auto guard = TRY(lock_history(project, stop));
    auto state = TRY(load_history_state(step.opening(), project));
    state.include_prompt = enabled;
    return save_history_state(step.opening(), project, state);
}

bool read_history_include_prompt(const fs::path& project) {
    HistoryStepBeginning step;
    if (!step.begin(project))
        return false;
    auto state = load_history_state(step.opening(), project);
    return state && state->include_prompt;
}

Status retry_history(const fs::path& project, HistoryStop stop) {
    // The whole retry goes through one opening of the project: the caller's step, or one begun
    // here.
    HistoryStepBeginning step;
    TRY(step.begin(project));
    auto guard = TRY(lock_history(project, stop));
    TRY(settle_interrupted_restore(guard, project));
    auto state = TRY(load_history_state(project));
    if (!state.pending.empty()) {
        auto repo = TRY(open_history_repo(project));
        auto& held = state.pending.front();
        TRY(finish_interrupted_recording(guard, repo.get(), held));
        TRY(check_repository_quiet(repo.get()));
        auto current = head_commit(repo.get());
        auto branch = TRY(check_history_branch(repo.get()));
        if (branch != held.branch)
            return failure("History retry paused: return to the original branch");
        std::optional<std::string> current_id;
        if (current)
            current_id = oid_hex(*git_commit_id(current.get()));
        if (current_id != held.head) {
            TRY(rebase_held_operation(repo.get(), project, held, current.get()));
            TRY(save_history_state(project, state));
        }
    }
    TRY(record_history_changes(guard, project, state));
    return {};
}

} // namespace quillora
