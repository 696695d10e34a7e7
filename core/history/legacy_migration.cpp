#include "core/history/legacy_migration.hpp"

#include "core/history/named_files.hpp"
#include "core/history/storage/config_edit.hpp"
#include "core/history/storage/held_git_files.hpp"
#include "core/history/storage/object_store.hpp"
#include "core/history/storage/step_marker.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"

namespace quillora {

namespace {

namespace fs = std::filesystem;

const std::string k_exclusions_not_copied =
    "The older history layout's exclusions were not copied to .git/info/exclude; the history "
    "goes on without them: ";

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

// The older layout's exclusion file `path`, read through the held project folder, never
// through a link: nothing when it or a folder on its way is missing. A link there is answered
// "<path>: Symlink operations are not supported"; other failures are named "<path>: <text>".
Result<std::optional<Bytes>> read_exclusions(TreeWriter& writer, const std::string& path) {
    auto read = [&]() -> Result<std::optional<Bytes>> {
        auto name = TRY(enter_folder_of(writer, path, MissingFolders::Existing));
        if (!name)
            return std::optional<Bytes>();
        auto info = TRY(writer.info(*name));
        if (info && info->type == EntryType::Link)
            return failure(k_symlink_refused);
        return writer.read_file(*name);
    }();
    if (!read)
        return failure(path + ": " + read.error());
    return read;
}

// The first of the older layouts' exclusion files that is there, read through the held project
// folder (a link at it, or on its way, is never followed), written to "info/exclude" of the held
// git folder `git`. One that cannot be read is not copied: the history goes on without it, and
// the warning says which and why.
Result<MigrationWarning> migrate_legacy_exclusions(const RepositoryPlace& place,
                                                   const Folder& git) {
    for (const char* candidate : {".codexorvel/history-exclude", ".claudeorvel/history-exclude"}) {
        auto read = read_exclusions(*place.opening, candidate);
        if (!read)
            return MigrationWarning(k_exclusions_not_copied + place.project.string() + "/" +
                                    read.error());
        if (!*read)
            continue;
        std::string text((*read)->begin(), (*read)->end());
        if (auto written = write_held_git_file(git, "info/exclude", text); !written)
            return failure((place.project / ".git").string() + "/" + written.error());
        return MigrationWarning();
    }
    return MigrationWarning();
}

// Whether the older layout's exclusions are still to be copied when the migration completes:
// `Told` when they could not be and the warning saying so has been told.
enum class Exclusions { ToCopy, Copied, Told };

// The migration's last steps, through the moved git folder `git` held open and `repo` opened
// through the held project folder: the configuration, the exclusions, then the note that they
// were still to come. A configuration that cannot be changed now (a git holds its lock) stays as
// it is, and so does the note, rewritten to say that only the configuration is left: the next
// preparation tries again without copying the exclusions over a later edit of the user's.
// Exclusions that could not be copied leave the note as it is until their warning is told
// (settle_told_migration): a preparation cut before then tells it again.
Result<MigrationWarning> complete_migration(const RepositoryPlace& place, const Folder& git,
                                            git_repository* repo, Exclusions exclusions) {
    auto configured = remove_repository_config(git, repo, {"core.worktree", "core.excludesfile"});
    MigrationWarning warning;
    if (exclusions == Exclusions::ToCopy)
        warning = TRY(migrate_legacy_exclusions(place, git));
    if (warning)
        return warning;
    if (!configured) {
        if (exclusions == Exclusions::Copied)
            return warning;
        if (auto noted = write_held_git_file(git, k_migration_note, k_migration_config_note_text);
            !noted)
            return failure("History migration failed: " + (place.project / ".git").string() + "/" +
                           noted.error());
        return warning;
    }
    if (auto removed = git.remove(k_migration_note, EntryType::File); !removed)
        return failure("History migration failed: " + (place.project / ".git").string() + "/" +
                       k_migration_note + ": " + removed.error());
    return warning;
}

// The repository of the held project folder `root`, opened through its handle path.
Result<RepoHandle> open_held_root_repo(const Folder& root) {
    auto held_root = root.handle_path() / ".";
    TRY(check_repository_files(held_root));
    auto repo = TRY(git_make<RepoHandle>(
        [&](git_repository** out) { return git_repository_open(out, held_root.c_str()); }));
    TRY(guard_repository_objects(repo.get()));
    return repo;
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

Result<LegacyMigration> migrate_legacy(const RepositoryPlace& place, const fs::path& source,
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
    TRY(check_repository_files(held_source));
    auto legacy = TRY(git_make<RepoHandle>(
        [&](git_repository** out) { return git_repository_open(out, held_source.c_str()); },
        "Corrupt legacy history repo: "));
    TRY(guard_repository_objects(legacy.get()));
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
    auto warning = TRY(complete_migration(place, *git, repo.get(), Exclusions::ToCopy));
    return LegacyMigration{moved, std::move(warning)};
}

Result<MigrationWarning> finish_legacy_migration(const RepositoryPlace& place) {
    const Folder* git = place.git_opening.get();
    if (!git)
        return MigrationWarning();
    // Only our own note, to the byte, says the migration was cut.
    auto noted = read_held_git_file(*git, k_migration_note);
    if (!noted || !*noted)
        return MigrationWarning();
    Exclusions exclusions = Exclusions::ToCopy;
    if (**noted == k_migration_config_note_text)
        exclusions = Exclusions::Copied;
    else if (**noted != k_migration_note_text)
        return MigrationWarning();
    auto root = TRY(held_project_folder(place));
    auto repo = TRY(open_held_root_repo(root));
    return complete_migration(place, *git, repo.get(), exclusions);
}

Status settle_told_migration(const RepositoryPlace& place) {
    const Folder* git = place.git_opening.get();
    if (!git)
        return {};
    auto noted = read_held_git_file(*git, k_migration_note);
    if (!noted || !*noted || **noted != k_migration_note_text)
        return {};
    auto root = TRY(held_project_folder(place));
    auto repo = TRY(open_held_root_repo(root));
    TRY(complete_migration(place, *git, repo.get(), Exclusions::Told));
    return {};
}

} // namespace quillora
