#include "core/history/labels.hpp"

#include "core/history/named_files.hpp"
#include "core/history/queries.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/storage/held_refs.hpp"
#include "core/history/storage/packed_refs.hpp"
#include "core/history/storage/step_marker.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/json/json_store.hpp"

namespace quillora {

namespace {

// Checks the tag's reference name by the library's rules before any reference is created,
// looked up or deleted; a name they refuse fails with `phrase` and the library's own text.
Status check_label_name(const std::string& label, const char* phrase) {
    std::string name = "refs/tags/" + label;
    // A NUL would end the name early for the library: "a\0b" must not become the label "a". It
    // is shown as "\0", which the rules refuse as well.
    for (auto at = name.find('\0'); at != std::string::npos; at = name.find('\0', at))
        name.replace(at, 1, "\\0");
    int valid = 0;
    if (git_reference_name_is_valid(&valid, name.c_str()) == 0 && valid)
        return {};
    std::string normalized(name.size() + 1, '\0');
    int code = git_reference_normalize_name(normalized.data(), normalized.size(), name.c_str(),
                                            GIT_REFERENCE_FORMAT_NORMAL);
    if (code == 0) {
        // A name the library would only take once reshaped ("a//b"): refused in its words.
        git_error_set_str(GIT_ERROR_REFERENCE,
                          ("the given reference name '" + name + "' is not valid").c_str());
        code = GIT_EINVALIDSPEC;
    }
    return failure(phrase + git_error_text(code));
}

// The library's answer for a lightweight tag whose name is taken.
std::string tag_exists_text() {
    git_error_set_str(GIT_ERROR_TAG, "tag already exists");
    return git_error_text(GIT_EEXISTS);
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

// What the step expects the packed list's lock file to be written with: the packed list read
// (through the git folder the step holds when it does) without the tag. None when there is no
// packed list; an empty text when it cannot be read (then no list under the lock gives it).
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

// Sweeps what dead steps left in the repository's git folder, before the label's step makes its
// own marker; the markers left for the user are named in the history warning.
void sweep_for_label(const HistoryGuard& held, const std::filesystem::path& project,
                     git_repository* repo) {
    auto through = marker_path(project, repo);
    auto left = sweep_dead_steps(held, through.empty() ? common_git_folder(repo) : through,
                                 common_git_folder(repo));
    if (!left.empty())
        set_history_warning(held, project, left_markers_warning(left));
}

Status add_label(const HistoryGuard& held, const std::filesystem::path& project,
                 const std::string& snapshot_id, const std::string& label) {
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
    sweep_for_label(held, project, repo.get());
    // The tag's lock file, should the process be killed while it exists, is this step's to clear.
    auto marker = TRY(StepMarker::begin(held, repo.get(), marker_path(project, repo.get())));
    const git_oid& target = *git_object_id(commit.get());
    TRY(check_step_place(project, repo.get()));
    reach(LabelStep::Writing);
    if (const Folder* git = held_folder(project, repo.get())) {
        // Through the git folder the step holds: a `.git` swapped for a link meanwhile never
        // receives the tag.
        SignatureHandle who;
        if (git_signature* raw = nullptr; git_signature_default(&raw, repo.get()) == 0)
            who.reset(raw);
        else
            who = TRY(history_signature());
        BranchMove move{"refs/tags/" + label, target, std::nullopt, who.get(), "", &marker};
        if (auto made = move_branch_in(*git, repo.get(), move); !made)
            return failure("Failed to create label: " +
                           (made.error() == move.name + ": " + k_reference_exists
                                ? tag_exists_text()
                                : made.error()));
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

Status remove_label(const HistoryGuard& locked, const std::filesystem::path& project,
                    const std::string& label) {
    HistoryStepBeginning step;
    TRY(step.begin(project));
    auto repo = TRY(open_step_repo(project));
    TRY(check_label_name(label, "Label not found: "));
    if (auto looked = check_loose_reference(repo.get(), "refs/tags/" + label); !looked)
        return failure("Failed to delete label: " + looked.error());
    auto reference = TRY(git_make<ReferenceHandle>(
        [&](git_reference** out) {
            return git_reference_lookup(out, repo.get(), ("refs/tags/" + label).c_str());
        },
        "Label not found: "));
    reach(LabelStep::Checked);
    const Folder* held = held_folder(project, repo.get());
    sweep_for_label(locked, project, repo.get());
    // The tag's lock file and, for a packed tag, the packed list's are made under the step's
    // marker, each holding its own text from its first moment (StepMarker::make_lock).
    auto marker = TRY(StepMarker::begin(locked, repo.get(), marker_path(project, repo.get())));
    auto name = "refs/tags/" + label;
    auto packed = TRY(packed_after(held, repo.get(), name));
    TRY(check_step_place(project, repo.get()));
    reach(LabelStep::Writing);
    if (held) {
        ReferenceDeletion deletion{name, std::nullopt, packed, &marker};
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

} // namespace

void set_label_hook(std::function<void(LabelStep)> hook) {
    label_hook() = std::move(hook);
}

Status add_history_label(const std::filesystem::path& project, const std::string& snapshot_id,
                         const std::string& label, HistoryStop stop) {
    auto held = TRY(lock_history(project, stop));
    return add_label(held, project, snapshot_id, label);
}

Status remove_history_label(const std::filesystem::path& project, const std::string& label,
                            HistoryStop stop) {
    auto held = TRY(lock_history(project, stop));
    return remove_label(held, project, label);
}

} // namespace quillora
