#include "core/history/repository_place.hpp"

#include "core/history/repo_access.hpp"

namespace quillora {

namespace {

const RepositoryPlace*& innermost_place() {
    thread_local const RepositoryPlace* place = nullptr;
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

} // namespace

Status repository_place_changed(const std::filesystem::path& path) {
    return failure(path.string() + ": moved or replaced during the history step; nothing was "
                                   "written there");
}

Result<RepositoryPlace> note_repository_place(const std::filesystem::path& project) {
    RepositoryPlace place;
    place.project = project;
    auto folder = file_info(project, Links::Follow);
    if (!folder)
        return failure(project.string() + ": " + folder.error());
    place.project_folder = folder->identity();
    if (auto repo = open_history_repo(project)) {
        place.git_folder = git_folder_of(repo->get());
        auto git = file_info(place.git_folder, Links::Follow);
        if (!git)
            return failure(place.git_folder.string() + ": " + git.error());
        place.git = git->identity();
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
    auto opened = git_folder_of(repo);
    if (!place.git || !still_names(opened, *place.git))
        return changed(opened);
    if (!still_names(place.git_folder, *place.git))
        return changed(place.git_folder);
    return {};
}

RepositoryPlaceScope::RepositoryPlaceScope(const RepositoryPlace& place)
    : m_previous(std::exchange(innermost_place(), &place)) {}

RepositoryPlaceScope::~RepositoryPlaceScope() {
    innermost_place() = m_previous;
}

const RepositoryPlace* current_repository_place(const std::filesystem::path& project) {
    const RepositoryPlace* place = innermost_place();
    return place && place->project == project ? place : nullptr;
}

Result<RepositoryPlace> step_repository_place(const std::filesystem::path& project) {
    if (const auto* place = current_repository_place(project))
        return *place;
    return note_repository_place(project);
}

} // namespace quillora
