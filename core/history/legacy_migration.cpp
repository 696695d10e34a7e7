#include "core/history/legacy_migration.hpp"

#include "core/history/config_edit.hpp"
#include "core/history/held_git_files.hpp"
#include "core/history/real_paths.hpp"
#include "core/history/step_marker.hpp"
#include "core/projects/project_handle.hpp"

namespace quillora {

namespace {

namespace fs = std::filesystem;

bool exists_following(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// True when `inner` lies inside `outer` (canonical, component by component).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    std::error_code error;
    auto canonical_inner = fs::canonical(inner, error);
    if (error)
        return false;
    auto canonical_outer = fs::canonical(outer, error);
    if (error)
        return false;
    auto it = canonical_inner.begin();
    for (const auto& part : canonical_outer) {
        if (it == canonical_inner.end() || *it != part)
            return false;
        ++it;
    }
    return true;
}

// The folder `relative` (plain names below the project) of the held project folder `root`, its
// parent and its last name, entered without following a link.
struct EnteredEntry {
    Folder parent;
    std::string name;
};
Result<EnteredEntry> enter_entry(const Folder& root, const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == "..")
            return failure(relative.string() + ": not a folder below the project");
        parts.push_back(part.native());
    }
    if (parts.empty())
        return failure("not a folder below the project");
    std::optional<Folder> current(TRY(root.open_folder(".")));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        current.emplace(TRY(current->open_folder(parts[i].c_str())));
    return EnteredEntry{std::move(*current), parts.back()};
}

// The text of the first legacy exclusion file, read through the held opening, written to
// ".git/info/exclude" through the held git folder `git`.
Status migrate_legacy_exclusions(const RepositoryPlace& place, const Folder& git) {
    const auto& project = place.project;
    for (const char* candidate : {".codexorvel/history-exclude", ".claudeorvel/history-exclude"}) {
        auto path = project / candidate;
        if (!exists_following(path))
            continue;
        if (!fs::is_regular_file(fs::symlink_status(path)) || !lies_inside(path, project))
            return failure("History migration failed: " + path.string() +
                           " is not a regular file inside the project");
        TRY(check_no_links_on_way(project, ".git/info/exclude"));
        auto read = read_tree_file(*place.opening, candidate);
        if (!read)
            return failure(project.string() + "/" + read.error());
        if (!*read)
            continue; // gone since it was looked at
        std::string text((*read)->begin(), (*read)->end());
        if (auto written = write_held_git_file(git, "info/exclude", text); !written)
            return failure((project / ".git").string() + "/" + written.error());
        break;
    }
    return {};
}

// The migration's last steps, through the moved git folder `git` held open and `repo` opened
// through the held project folder: the configuration (as before, one that cannot be changed
// because a git holds its lock stays as it is), the exclusions, then the note that they were
// still to come.
Status complete_migration(const RepositoryPlace& place, const Folder& git, git_repository* repo) {
    (void)remove_repository_config(git, repo, {"core.worktree", "core.excludesfile"});
    TRY(migrate_legacy_exclusions(place, git));
    if (auto removed = git.remove(k_migration_note, EntryType::File); !removed)
        return failure("History migration failed: " + (place.project / ".git").string() + "/" +
                       k_migration_note + ": " + removed.error());
    return {};
}

// The repository of the held project folder `root`, opened through its handle path.
Result<RepoHandle> open_held_root_repo(const Folder& root) {
    auto held_root = root.handle_path() / ".";
    return git_make<RepoHandle>(
        [&](git_repository** out) { return git_repository_open(out, held_root.c_str()); });
}

} // namespace

Result<Folder> held_project_folder(const RepositoryPlace& place) {
    auto entered = place.opening->enter("");
    if (!entered)
        return failure(place.project.string() + ": " + entered.error());
    auto folder = place.opening->current_folder();
    if (!folder)
        return failure(place.project.string() + ": " + folder.error());
    return folder;
}

Status remove_repository_config(const Folder& git, git_repository* repo,
                                const std::vector<std::string>& names) {
    auto marker = TRY(StepMarker::begin(repo, git.handle_path()));
    return remove_config_entries(marker, common_git_folder(repo), git.handle_path(), names);
}

Result<FileIdentity> migrate_legacy(const RepositoryPlace& place, const fs::path& source,
                                    const std::function<void()>& moved_hook) {
    const auto& project = place.project;
    // Never follow a link out of the project while moving folders around.
    if (fs::is_symlink(fs::symlink_status(source)))
        return failure("History migration failed: " + source.string() + " is a symbolic link");
    auto root = TRY(held_project_folder(place));
    auto root_path = root.location();
    if (!root_path)
        return failure(project.string() + ": " + root_path.error());
    auto held_source = root.handle_path() / source.lexically_relative(project);
    auto legacy = TRY(git_make<RepoHandle>(
        [&](git_repository** out) { return git_repository_open(out, held_source.c_str()); },
        "Corrupt legacy history repo: "));
    fs::path git_folder = fs::path(git_repository_path(legacy.get())).lexically_normal();
    if (git_folder.filename().empty())
        git_folder = git_folder.parent_path();
    legacy.reset();
    auto outside = [&] {
        return failure("History migration failed: the git folder of " + source.string() +
                       " lies outside the project");
    };
    if (!lies_inside(git_folder, *root_path))
        return outside();
    std::error_code error;
    auto canonical_git = fs::canonical(git_folder, error);
    auto canonical_root = fs::canonical(*root_path, error);
    if (error)
        return outside();
    auto relative = canonical_git.lexically_relative(canonical_root);
    auto entered = enter_entry(root, relative);
    if (!entered)
        return failure("History migration failed: " + entered.error());
    auto info = entered->parent.info(entered->name.c_str());
    if (!info || info->type != EntryType::Folder)
        return outside();
    auto moved = info->identity();
    // The note that the last steps are still to come moves with the folder.
    auto legacy_git = entered->parent.open_folder(entered->name.c_str());
    if (!legacy_git)
        return failure("History migration failed: " + legacy_git.error());
    if (auto noted = write_held_git_file(*legacy_git, k_migration_note, k_migration_note_text);
        !noted)
        return failure("History migration failed: " + noted.error());
    if (auto renamed = entered->parent.rename(entered->name.c_str(), root, ".git", Replace::Never);
        !renamed) {
        (void)legacy_git->remove(k_migration_note, EntryType::File);
        return failure("History migration failed: " + renamed.error());
    }
    if (moved_hook)
        moved_hook();
    auto git = root.open_folder(".git");
    if (!git)
        return failure("History migration failed: " + git.error());
    if (TRY(git->identity()) != moved)
        return failure(repository_place_changed(project / ".git").error());
    auto repo = TRY(open_held_root_repo(root));
    TRY(complete_migration(place, *git, repo.get()));
    return moved;
}

Status finish_legacy_migration(const RepositoryPlace& place) {
    const Folder* git = place.git_opening.get();
    if (!git)
        return {};
    // Only our own note, to the byte, says the migration was cut.
    auto noted = read_held_git_file(*git, k_migration_note);
    if (!noted || !*noted || **noted != k_migration_note_text)
        return {};
    auto root = TRY(held_project_folder(place));
    auto repo = TRY(open_held_root_repo(root));
    return complete_migration(place, *git, repo.get());
}

} // namespace quillora
