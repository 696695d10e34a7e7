#pragma once

#include "core/history/repository_place.hpp"
#include "core/history/storage/git_support.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// Parts of the history's preparation (prepare_history_repository) that reach the project and its
// repository only through the folders the step holds.

// The project folder the step holds (RepositoryPlace::opening), opened again as a folder of its
// own, wherever the project's path leads by then.
[[nodiscard]] Result<Folder> held_project_folder(const RepositoryPlace& place);

// Removes `names` from the configuration of `repo`, whose common git folder the step holds open
// as `git`, under a step's marker: the "config.lock" a kill may leave holds the exact text noted,
// and is the next step's to clear (StepMarker); a live git's never is. Everything is read and
// written through `git`, never by the git folder's path.
[[nodiscard]] Status remove_repository_config(const Folder& git, git_repository* repo,
                                              const std::vector<std::string>& names);

// What a migration leaves for the user to read: when the older layout's exclusions could not be
// copied (the file is a link, a folder, or cannot be read), the history goes on without them and
// this names the file and why; nothing otherwise.
using MigrationWarning = std::optional<std::string>;

// Moves an older layout's repository (`source`) to ".git" of the project folder the step holds:
// the legacy git folder is found through the held folder, must lie inside it, and is renamed
// relative to it (never through a link, never replacing anything). Its configuration and the
// exclusions are then written through the moved git folder, held open.
// Before the move the legacy git folder is given the note k_migration_note (its text exactly
// k_migration_note_text), which moves with it and goes once the configuration's entries are
// removed and the exclusions are done: a kill between the move and then, or a configuration a
// git holds locked, leaves the note in ".git" for finish_legacy_migration. `moved_hook` (tests'
// step hook) is called once the folder is ".git". The legacy exclusions are read through the
// held project folder, never through a link. Fails with "History migration failed: ..." or the
// git error text.
struct LegacyMigration {
    FileIdentity moved; // the moved git folder's identity
    MigrationWarning warning;
};
[[nodiscard]] Result<LegacyMigration> migrate_legacy(const RepositoryPlace& place,
                                                     const std::filesystem::path& source,
                                                     const std::function<void()>& moved_hook);

// Finishes a migration that a kill cut after its move: when the git folder the step holds
// (RepositoryPlace::git_opening) carries the note k_migration_note with exactly the text
// k_migration_note_text, the configuration loses core.worktree and core.excludesfile and the
// legacy exclusions are copied, as migrate_legacy does, and the note goes once the configuration
// is done (once the warning is told, when the exclusions could not be copied); with exactly
// k_migration_config_note_text, only the configuration is changed. Without that note, nothing is
// read or changed: a user's own configuration and exclusions are never touched. Fails as
// migrate_legacy does.
[[nodiscard]] Result<MigrationWarning> finish_legacy_migration(const RepositoryPlace& place);

// Once the warning of a migration whose exclusions could not be copied has been told: when the
// held git folder still carries the note with exactly k_migration_note_text, the configuration
// loses its entries and the note goes (or, with the configuration held locked, says only the
// configuration is left). The exclusions are not read again. Any other note, or none, is left
// as it is.
[[nodiscard]] Status settle_told_migration(const RepositoryPlace& place);

// The note of a migration whose last steps are still to come, in the git folder, and its text.
inline constexpr const char* k_migration_note = "quillora-legacy-migration";
inline constexpr const char* k_migration_note_text =
    "quillora: legacy history moved here; its configuration and exclusions are still to be "
    "finished\n";
// The note's text once the exclusions are done and only the configuration is left (a git held it
// locked): the exclusions are not copied again.
inline constexpr const char* k_migration_config_note_text =
    "quillora: legacy history moved here; its configuration is still to be finished\n";

} // namespace quillora
