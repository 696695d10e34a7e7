#include "core/history/repository_place.hpp"

#include "core/history/repo_access.hpp"
#include "core/history/storage/object_store.hpp"
#include "core/history/storage/step_marker.hpp"
#include "platform/fs/file.hpp"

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

// The longest text of a "commondir" or ".git" file taken as a path: a longer one ends the
// search.
constexpr std::size_t k_link_text_bytes = 4096;

bool is_entry(const std::filesystem::path& path, EntryType type) {
    auto info = file_info(path, Links::Follow);
    return info && info->type == type;
}

// The text of the short regular file at `path` (a link followed) with its trailing white space
// (libgit2's six characters) taken off, read without waiting; nothing when it cannot be read, is
// longer than k_link_text_bytes or holds a NUL.
std::optional<std::string> short_text(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file)
        return std::nullopt;
    std::string text(k_link_text_bytes + 1, '\0');
    auto read = file->read_at({reinterpret_cast<std::uint8_t*>(text.data()), text.size()}, 0);
    if (!read || *read > k_link_text_bytes)
        return std::nullopt;
    text.resize(*read);
    text.erase(text.find_last_not_of(" \t\n\v\f\r") + 1);
    if (text.find('\0') != std::string::npos)
        return std::nullopt;
    return text;
}

// Whether the folder `git_dir` (links followed) holds a repository, or may: a regular file
// "HEAD", and folders "objects" and "refs" in its common folder (the one its "commondir" file
// names, else itself), as libgit2's search judges a folder. A "commondir" that cannot be read or
// followed (too long, unreadable, naming nothing, a name neither absolute nor starting with "./"
// or "../", which libgit2 would take from the working folder) ends libgit2's search with an
// error, so it counts as a repository here: the search is never carried past it. Judged by
// looking only: the one file read is "commondir", as a regular file opened without waiting, so
// no file of the repository (a config or a "gitdir" that is a pipe) can keep the step waiting.
bool holds_repository(const std::filesystem::path& git_dir) {
    std::filesystem::path common = git_dir;
    if (is_entry(git_dir / "commondir", EntryType::File)) {
        auto named = short_text(git_dir / "commondir");
        if (!named)
            return true;
        bool below = named->starts_with("./") || named->starts_with("../");
        if (!below && !named->starts_with('/'))
            return true;
        common = below ? git_dir / *named : std::filesystem::path(*named);
        if (!file_info(common, Links::Follow))
            return true;
    }
    return is_entry(git_dir / "HEAD", EntryType::File) &&
           is_entry(common / "objects", EntryType::Folder) &&
           is_entry(common / "refs", EntryType::Folder);
}

// Whether the ".git" entry `entry` of `folder` names the git folder `git`: a folder that is it,
// a link that leads to it, or a file whose "gitdir:" line names it (a path relative to `folder`,
// as git reads it). Anything else names no git folder.
bool names_git_folder(const Folder& folder, const FileInfo& entry, const FileIdentity& git) {
    if (entry.type == EntryType::Folder)
        return entry.identity() == git;
    auto dot_git = folder.handle_path() / ".git";
    auto followed = file_info(dot_git, Links::Follow);
    if (!followed)
        return false;
    if (followed->type == EntryType::Folder)
        return followed->identity() == git;
    if (followed->type != EntryType::File)
        return false;
    auto text = short_text(dot_git);
    constexpr std::string_view prefix = "gitdir:";
    if (!text || !text->starts_with(prefix))
        return false;
    auto named = text->substr(prefix.size());
    named.erase(0, named.find_first_not_of(" \t\n\v\f\r"));
    if (named.empty())
        return false;
    auto path = std::filesystem::path(named);
    auto identity =
        folder_identity((path.is_absolute() ? path : folder.handle_path() / path).c_str());
    return identity == git;
}

// Whether git's search ends at `folder` itself: its ".git" is a file (a link followed), which
// ends git's search whatever it names, or its ".git" folder or the folder itself holds a
// repository (or may, as judged above). Anything else at ".git" (nothing, an empty or broken
// folder, a dangling link, a pipe) is passed over, as git passes over it.
bool search_ends_at(const Folder& folder) {
    auto dot_git = folder.handle_path() / ".git";
    auto followed = file_info(dot_git, Links::Follow);
    if (followed && followed->type == EntryType::File)
        return true;
    if (followed && followed->type == EntryType::Folder && holds_repository(dot_git))
        return true;
    return holds_repository(folder.handle_path());
}

// The folders above the project the search below climbs at most.
constexpr int k_levels_searched = 4096;

// Whether `repo`, opened by the project's path, is the repository git finds for the project
// folder the step opened (`folder`, `identity`). libgit2 resolves links, so a link that took the
// project's path while it looked leads it to another folder's repository, which must never be
// noted as the step's. So the search is made again from the folder held, by identity, upwards
// from it, each folder judged as libgit2 judges it (its ".git" first, then the folder itself): a
// folder that is the found git folder or lies inside it (a bare repository's, or a project kept
// in a git folder) accepts it; so does the found work tree, when its ".git" names the found git
// folder (names_git_folder); the first folder where the search ends otherwise (search_ends_at)
// refuses it. Refused, naming the project's path, also when no folder
// up to the root accepts it.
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
        if (auto entry = at->info(".git");
            entry && tree == at_identity && names_git_folder(*at, *entry, *git))
            return {};
        if (search_ends_at(*at))
            return changed(project);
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

Result<RepositoryPlace> note_repository_place(const std::filesystem::path& project,
                                              RepoHandle* opened) {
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
        if (opened)
            *opened = std::move(*repo);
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
