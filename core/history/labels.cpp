#include "core/history/labels.hpp"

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

// The repository opened must be the one the step began with, at its place.
Status check_step_place(const std::filesystem::path& project, git_repository* repo) {
    const auto* place = current_repository_place(project);
    if (!place)
        return {};
    return check_repository_place(*place, repo);
}

// The path the step's marker goes through: the git folder the step holds, when it does.
std::filesystem::path marker_path(const std::filesystem::path& project, git_repository* repo) {
    const auto* place = current_repository_place(project);
    return place ? held_git_path(*place, repo) : std::filesystem::path{};
}

} // namespace

Status add_history_label(const std::filesystem::path& project, const std::string& snapshot_id,
                         const std::string& label) {
    HistoryStepBeginning step;
    TRY(step.begin(project));
    auto repo = TRY(open_history_repo(project));
    auto oid = TRY(parse_object_id(snapshot_id, "Invalid snapshot_id: "));
    auto commit = TRY(git_make<ObjectHandle>(
        [&](git_object** out) {
            return git_object_lookup(out, repo.get(), &oid, GIT_OBJECT_COMMIT);
        },
        "Commit not found: "));
    TRY(check_label_name(label, "Failed to create label: "));
    TRY(check_step_place(project, repo.get()));
    // The tag's lock file, should the process be killed while it exists, is this step's to clear.
    auto marker = TRY(StepMarker::begin(repo.get(), marker_path(project, repo.get())));
    TRY(marker.note_lock(tag_lock_path(repo.get(), label),
                         oid_hex(*git_object_id(commit.get())) + "\n"));
    git_oid tag_id;
    if (int code = git_tag_create_lightweight(&tag_id, repo.get(), label.c_str(), commit.get(), 0);
        code < 0)
        return failure("Failed to create label: " + git_error_text(code));
    return {};
}

Status remove_history_label(const std::filesystem::path& project, const std::string& label) {
    HistoryStepBeginning step;
    TRY(step.begin(project));
    auto repo = TRY(open_history_repo(project));
    TRY(check_label_name(label, "Label not found: "));
    auto reference = TRY(git_make<ReferenceHandle>(
        [&](git_reference** out) {
            return git_reference_lookup(out, repo.get(), ("refs/tags/" + label).c_str());
        },
        "Label not found: "));
    TRY(check_step_place(project, repo.get()));
    // The tag's lock file (left empty by a deletion) and, for a packed tag, the packed list's,
    // empty or holding the very list libgit2 writes without the tag: a live git's rewrite of it
    // holds another list (or the same one, should it drop the same tag).
    auto marker = TRY(StepMarker::begin(repo.get(), marker_path(project, repo.get())));
    TRY(marker.note_lock(tag_lock_path(repo.get(), label), std::string()));
    auto folder = common_git_folder(repo.get());
    if (entry_exists(folder / "packed-refs")) {
        auto packed = read_file_text(folder / "packed-refs");
        TRY(marker.note_lock(folder / "packed-refs.lock",
                             packed ? packed_refs_without(repo.get(), *packed, "refs/tags/" + label)
                                    : std::string()));
    }
    if (int code = git_reference_delete(reference.get()); code < 0)
        return failure("Failed to delete label: " + git_error_text(code));
    return {};
}

} // namespace quillora
