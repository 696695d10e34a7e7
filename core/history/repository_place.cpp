#include "core/history/repository_place.hpp"

#include "core/history/object_store.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/step_marker.hpp"

#include <git2/sys/repository.h>

#include <functional>

namespace quillora {

namespace {

std::function<void(PlaceNotingStep)>& place_noting_hook() {
    static std::function<void(PlaceNotingStep)> hook;
    return hook;
}

void reach(PlaceNotingStep step) {
    if (auto& hook = place_noting_hook())
        hook(step);
}

RepositoryPlace*& innermost_place() {
    thread_local RepositoryPlace* place = nullptr;
    return place;
}

// The git folder's path without the separator libgit2 ends it with.
std::filesystem::path git_folder_of(git_repository* repo) {
    std::filesystem::path folder = git_repository_path(repo);
    return folder.filename().empty() ? folder.parent_path() : folder;
}

// Whether `path` (a link followed) is the folder `identity` names now.
bool still_names(const std::filesystem::path& path, const FileIdentity& identity) {
    auto info = file_info(path, Links::Follow);
    return info && info->type == EntryType::Folder && info->identity() == identity;
}

Status changed(const std::filesystem::path& path) {
    return repository_place_changed(path);
}

// The identity of the folder at `path` now (a link followed); none when it is no folder.
std::optional<FileIdentity> folder_identity(const char* path) {
    if (!path)
        return std::nullopt;
    auto info = file_info(path, Links::Follow);
    if (!info || info->type != EntryType::Folder)
        return std::nullopt;
    return info->identity();
}

// Whether a repository opens at `folder` itself (not searched for above it).
bool opens_repository_at(const Folder& folder) {
    git_repository* opened = nullptr;
    int code = git_repository_open_ext(&opened, folder.handle_path().c_str(),
                                       GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    git_repository_free(opened);
    return code != GIT_ENOTFOUND;
}

// The folders above the project the search below climbs at most.
constexpr int k_levels_searched = 4096;

// Whether `repo`, opened by the project's path, is the repository git finds for the project
// folder the step opened (`folder`, `identity`). libgit2 resolves links, so a link that took the
// project's path while it looked leads it to another folder's repository, which must never be
// noted as the step's. So the search is made again from the folder held, by identity, upwards
// from it: a folder that is the found git folder or lies inside it (a bare repository's, or a
// project kept in a git folder) accepts it; the first folder whose ".git" entry holds a
// repository must be the found work tree (and that ".git", when a folder, the found git
// folder). A ".git" in which no repository opens (an empty or broken folder, a dangling link)
// is passed over, as git passes over it. Refused, naming the project's path, otherwise.
Status check_found_for(const Folder& folder, const FileIdentity& identity,
                       const std::filesystem::path& project, git_repository* repo) {
    auto tree = folder_identity(git_repository_workdir(repo));
    auto git = folder_identity(git_repository_path(repo));
    if (!git)
        return changed(project);
    std::optional<Folder> above;
    const Folder* at = &folder;
    FileIdentity at_identity = identity;
    for (int level = 0; level < k_levels_searched; ++level) {
        if (at_identity == *git)
            return {};
        if (auto entry = at->info(".git")) {
            if (tree == at_identity &&
                (entry->type != EntryType::Folder || entry->identity() == *git))
                return {};
            if (opens_repository_at(*at))
                return changed(project);
        }
        auto parent = at->open_folder("..");
        if (!parent)
            return failure(project.string() + ": " + parent.error());
        auto parent_identity = parent->identity();
        if (!parent_identity)
            return failure(project.string() + ": " + parent_identity.error());
        // The root is its own parent: no folder above had the repository.
        if (*parent_identity == at_identity)
            return changed(project);
        above.reset();
        above.emplace(std::move(*parent));
        at = &*above;
        at_identity = *parent_identity;
    }
    return changed(project);
}

// The git folder `git_folder` that git found for the project, opened when the step begins. The
// project's own ".git" folder, when it is the one git found, is entered from the project folder
// the step holds (`project`). A git folder elsewhere (named by a ".git" file or link: a linked
// worktree's, a separate git folder, or a repository above the project: the user's own git
// layout, not the project's folder) is opened by the path git resolved; a project path swapped
// meanwhile fails the place's check that follows. Failures are named by the git folder's path.
Result<Folder> open_git_folder(const Folder& project, const std::filesystem::path& git_folder) {
    auto named = [&](const std::string& error) {
        return failure(git_folder.string() + ": " + error);
    };
    // Missing, or not to be opened there: the path git resolved is opened, as for a git folder
    // elsewhere.
    auto own = project.open_folder_if_real(".git");
    if (own && *own) {
        auto identity = (*own)->identity();
        if (!identity)
            return named(identity.error());
        if (still_names(git_folder, *identity))
            return std::move(**own);
    }
    auto opened = Folder::open(git_folder, Links::Follow);
    if (!opened)
        return named(opened.error());
    return opened;
}

} // namespace

constexpr const char* k_changed_text = ": moved or replaced during the history step; ";

Status repository_place_changed(const std::filesystem::path& path) {
    return failure(path.string() + k_changed_text + "nothing was written there");
}

Status check_repository_place_after_writes(const RepositoryPlace& place, git_repository* repo) {
    auto checked = check_repository_place(place, repo);
    if (checked)
        return {};
    auto text = std::move(checked.error());
    auto at = text.find(k_changed_text);
    if (at == std::string::npos)
        return failure(std::move(text));
    std::string where = held_git_folder(place, repo) ? k_written_held_only : "";
    return failure(text.substr(0, at) + k_changed_text + k_written_before_found + where);
}

const Folder* held_git_folder(const RepositoryPlace& place, git_repository* repo) {
    if (!place.git_opening || !repo)
        return nullptr;
    auto common = common_git_folder(repo);
    if (!common.has_filename())
        common = common.parent_path();
    if (common != place.git_folder.lexically_normal() || git_folder_of(repo) != place.git_folder)
        return nullptr;
    return place.git_opening.get();
}

std::filesystem::path held_git_path(const RepositoryPlace& place, git_repository* repo) {
    if (const Folder* held = held_git_folder(place, repo))
        return held->handle_path();
    return common_git_folder(repo);
}

Status hold_repository_objects(const RepositoryPlace& place, git_repository* repo) {
    const Folder* held = held_git_folder(place, repo);
    if (!held)
        return {};
    // libgit2 keeps the objects folder's path as it is given (it makes a repository's own path
    // canonical, not an object database's): the handle path stays bound to the held folder.
    return guard_repository_objects(repo, held->handle_path() / "objects",
                                    common_git_folder(repo) / "objects");
}

void set_place_noting_hook(std::function<void(PlaceNotingStep)> hook) {
    place_noting_hook() = std::move(hook);
}

Result<RepositoryPlace> note_repository_place(const std::filesystem::path& project) {
    RepositoryPlace place;
    place.project = project;
    auto opening = TRY(ProjectHandle::open(project));
    auto folder = opening.current_folder();
    if (!folder)
        return failure(project.string() + ": " + folder.error());
    auto identity = folder->identity();
    if (!identity)
        return failure(project.string() + ": " + identity.error());
    place.project_folder = *identity;
    place.opening = std::make_shared<ProjectHandle>(std::move(opening));
    reach(PlaceNotingStep::ProjectOpened);
    if (auto repo = open_history_repo(project)) {
        reach(PlaceNotingStep::RepositoryFound);
        TRY(check_found_for(*folder, *identity, project, repo->get()));
        place.git_folder = git_folder_of(repo->get());
        auto git = TRY(open_git_folder(*folder, place.git_folder));
        auto git_identity = git.identity();
        if (!git_identity)
            return failure(place.git_folder.string() + ": " + git_identity.error());
        place.git = *git_identity;
        place.git_opening = std::make_shared<Folder>(std::move(git));
    }
    // The repository found must have been found for this very folder.
    TRY(check_repository_place(place));
    return place;
}

Status check_repository_place(const RepositoryPlace& place, git_repository* repo) {
    if (!still_names(place.project, place.project_folder))
        return changed(place.project);
    if (!repo)
        return place.git && !still_names(place.git_folder, *place.git) ? changed(place.git_folder)
                                                                       : Status{};
    // The repository was opened by the project's path, and libgit2 resolves links: when it is not
    // the one noted, its own path may lie wherever a link led by then. The answer names the place
    // the step noted, never that one.
    auto opened = git_folder_of(repo);
    if (!place.git)
        return changed(place.project);
    if (!still_names(opened, *place.git))
        return changed(place.git_folder);
    if (!still_names(place.git_folder, *place.git))
        return changed(place.git_folder);
    return {};
}

RepositoryPlaceScope::RepositoryPlaceScope(RepositoryPlace& place)
    : m_previous(std::exchange(innermost_place(), &place)) {}

RepositoryPlaceScope::~RepositoryPlaceScope() {
    innermost_place() = m_previous;
}

const RepositoryPlace* current_repository_place(const std::filesystem::path& project) {
    return began_repository_place(project);
}

RepositoryPlace* began_repository_place(const std::filesystem::path& project) {
    RepositoryPlace* place = innermost_place();
    return place && place->project == project ? place : nullptr;
}

Result<RepositoryPlace> step_repository_place(const std::filesystem::path& project) {
    if (const auto* place = current_repository_place(project))
        return *place;
    return note_repository_place(project);
}

Status HistoryStepBeginning::begin(const std::filesystem::path& project) {
    m_project = project;
    if (current_repository_place(project))
        return {};
    m_place = TRY(note_repository_place(project));
    m_scope.emplace(*m_place);
    return {};
}

ProjectHandle& HistoryStepBeginning::opening() const {
    return *current_repository_place(m_project)->opening;
}

} // namespace quillora
