#include "core/history/labels.hpp"

#include "core/history/held_refs.hpp"
#include "core/history/packed_refs.hpp"
#include "core/history/queries.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/step_marker.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/json/json_store.hpp"

namespace quillora {

namespace {

// Checks the tag's reference name before any reference is created, looked up or deleted.
Status check_label_name(const std::string& label, const char* phrase) {
    int valid = 0;
    std::string name = "refs/tags/" + label;
    // A NUL would end the name early for the library: "a\0b" must not become the label "a".
    if (label.empty() || label.find('\0') != std::string::npos ||
        git_reference_name_is_valid(&valid, name.c_str()) < 0 || !valid)
        return failure(std::string(phrase) + "'" + label +
                       "' is not a valid label name; class=Reference (4); code=InvalidSpec (-12)");
    return {};
}

std::filesystem::path tag_lock_path(git_repository* repo, const std::string& label) {
    return common_git_folder(repo) / ("refs/tags/" + label + ".lock");
}

std::function<void(LabelStep)>& label_hook() {
    static std::function<void(LabelStep)> hook;
    return hook;
}

void reach(LabelStep step) {
    if (auto& hook = label_hook())
        hook(step);
}

// The place the step began with (HistoryStepBeginning holds it).
const RepositoryPlace* step_place(const std::filesystem::path& project) {
    return current_repository_place(project);
}

// The repository opened must be the one the step began with, at its place.
Status check_step_place(const std::filesystem::path& project, git_repository* repo) {
    const auto* place = step_place(project);
    if (!place)
        return {};
    return check_repository_place(*place, repo);
}

// The same once the step may have written into the repository.
Status check_step_place_after_writes(const std::filesystem::path& project, git_repository* repo) {
    const auto* place = step_place(project);
    if (!place)
        return {};
    return check_repository_place_after_writes(*place, repo);
}

// The path the step's marker goes through: the git folder the step holds, when it does.
std::filesystem::path marker_path(const std::filesystem::path& project, git_repository* repo) {
    const auto* place = step_place(project);
    return place ? held_git_path(*place, repo) : std::filesystem::path{};
}

// The git folder the step holds, when every write of the step can go through it.
const Folder* held_folder(const std::filesystem::path& project, git_repository* repo) {
    const auto* place = step_place(project);
    return place ? held_git_folder(*place, repo) : nullptr;
}

// Opens the repository for the step: the one it began with, its objects read through the git
// folder the step holds.
Result<RepoHandle> open_step_repo(const std::filesystem::path& project) {
    auto repo = TRY(open_history_repo(project));
    TRY(check_step_place(project, repo.get()));
    if (const auto* place = step_place(project))
        TRY(hold_repository_objects(*place, repo.get()));
    return repo;
}

// What the step notes for the packed list's lock file, and expects it to be written with: the
// packed list read (through the git folder the step holds when it does) without the tag. None
// when there is no packed list; an empty text when it cannot be read (then only an empty lock
// file is the step's).
Result<std::optional<std::string>> packed_after(const Folder* held, git_repository* repo,
                                                const std::string& name) {
    if (held) {
        auto text = TRY(read_packed_refs(*held));
        if (!text)
            return std::optional<std::string>{};
        return std::optional<std::string>(packed_refs_without(repo, *text, name));
    }
    auto path = common_git_folder(repo) / "packed-refs";
    if (!entry_exists(path))
        return std::optional<std::string>{};
    auto text = read_file_text(path);
    return std::optional<std::string>(text ? packed_refs_without(repo, *text, name)
                                           : std::string());
}

} // namespace

void set_label_hook(std::function<void(LabelStep)> hook) {
    label_hook() = std::move(hook);
}

Status add_history_label(const std::filesystem::path& project, const std::string& snapshot_id,
                         const std::string& label) {
    HistoryStepBeginning step;
    TRY(step.begin(project));
    auto repo = TRY(open_step_repo(project));
    auto oid = TRY(parse_object_id(snapshot_id, "Invalid snapshot_id: "));
    auto commit = TRY(git_make<ObjectHandle>(
        [&](git_object** out) {
            return git_object_lookup(out, repo.get(), &oid, GIT_OBJECT_COMMIT);
        },
        "Commit not found: "));
    TRY(check_label_name(label, "Failed to create label: "));
    reach(LabelStep::Checked);
    // The tag's lock file, should the process be killed while it exists, is this step's to clear.
    auto marker = TRY(StepMarker::begin(repo.get(), marker_path(project, repo.get())));
    const git_oid& target = *git_object_id(commit.get());
    TRY(marker.note_lock(tag_lock_path(repo.get(), label), oid_hex(target) + "\n"));
    TRY(check_step_place(project, repo.get()));
    reach(LabelStep::Writing);
    if (const Folder* held = held_folder(project, repo.get())) {
        // Through the git folder the step holds: a `.git` swapped for a link meanwhile never
        // receives the tag.
        SignatureHandle who;
        if (git_signature* raw = nullptr; git_signature_default(&raw, repo.get()) == 0)
            who.reset(raw);
        else
            who = TRY(history_signature());
        BranchMove move{"refs/tags/" + label, target, std::nullopt, who.get(), ""};
        if (auto made = move_branch_in(*held, repo.get(), move); !made)
            return failure("Failed to create label: " + made.error());
    } else {
        git_oid tag_id;
        if (int code =
                git_tag_create_lightweight(&tag_id, repo.get(), label.c_str(), commit.get(), 0);
            code < 0)
            return failure("Failed to create label: " + git_error_text(code));
    }
    reach(LabelStep::Written);
    return check_step_place_after_writes(project, repo.get());
}

Status remove_history_label(const std::filesystem::path& project, const std::string& label) {
    HistoryStepBeginning step;
    TRY(step.begin(project));
    auto repo = TRY(open_step_repo(project));
    TRY(check_label_name(label, "Label not found: "));
    auto reference = TRY(git_make<ReferenceHandle>(
        [&](git_reference** out) {
            return git_reference_lookup(out, repo.get(), ("refs/tags/" + label).c_str());
        },
        "Label not found: "));
    reach(LabelStep::Checked);
    const Folder* held = held_folder(project, repo.get());
    // The tag's lock file (left empty by a deletion) and, for a packed tag, the packed list's,
    // empty or holding the very list written without the tag: a live git's rewrite of it holds
    // another list (or the same one, should it drop the same tag).
    auto marker = TRY(StepMarker::begin(repo.get(), marker_path(project, repo.get())));
    TRY(marker.note_lock(tag_lock_path(repo.get(), label), std::string()));
    auto name = "refs/tags/" + label;
    auto packed = TRY(packed_after(held, repo.get(), name));
    if (packed)
        TRY(marker.note_lock(common_git_folder(repo.get()) / "packed-refs.lock", *packed));
    TRY(check_step_place(project, repo.get()));
    reach(LabelStep::Writing);
    if (held) {
        ReferenceDeletion deletion{name, std::nullopt, packed};
        if (const git_oid* id = git_reference_target(reference.get()))
            deletion.expected = *id;
        if (auto deleted = delete_reference_in(*held, repo.get(), deletion); !deleted)
            return failure("Failed to delete label: " + deleted.error());
    } else if (int code = git_reference_delete(reference.get()); code < 0) {
        return failure("Failed to delete label: " + git_error_text(code));
    }
    reach(LabelStep::Written);
    return check_step_place_after_writes(project, repo.get());
}

} // namespace quillora
