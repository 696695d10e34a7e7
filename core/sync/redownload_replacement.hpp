#pragma once

#include "core/sync/own_folder.hpp"
#include "core/sync/placed_entries.hpp"
#include "core/sync/sync_error.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::sync {

// Names of the project's own entries that a re-download never touches: the version-control
// folder, the link file and the program's folder (compared exactly, letter case included).
[[nodiscard]] bool is_kept_name(const std::string& name);

// Fails with "failed to clean project folder: <project>/<folder>: " + k_other_file_system when a
// folder that a re-download would set aside (the project's entries but the kept ones, and every
// folder below them; links are not entered) is a mount or on another file system than the
// project: the old files could then neither be removed from the backup nor be trusted to move,
// so the re-download is refused before anything is made or moved. `shown` is the project's path
// as the user gave it.
[[nodiscard]] SyncStatus check_no_mount_to_set_aside(const Folder& project,
                                                     const std::filesystem::path& shown);

// The moves of one re-download, between the open project, staging and backup folders, never by
// path: an entry goes from one open folder to another, whatever their paths name meanwhile, and
// is never moved through a link. Every move is a rename that never replaces anything, also where
// the file system refuses the system's no-replace rename. Before every move (and once more after
// the last) the three folders must still be where they were: the project at its path, the
// staging and backup folders under their names in it. A folder moved or swapped meanwhile fails
// the step, which is then undone in reverse through the same descriptors. The folders and the
// path are borrowed and must outlive it. One thread.
class Replacement {
  public:
    Replacement(const std::filesystem::path& project_path, const Folder& project,
                FileIdentity project_identity, const OwnFolder& staging, const OwnFolder& backup,
                PlacedEntries& placed)
        : m_project_path(project_path), m_project(project), m_project_identity(project_identity),
          m_staging(staging), m_backup(backup), m_placed(placed) {}

    // Moves the old entries aside into the backup folder. An entry that cannot be moved aside,
    // whatever it is and whatever the cause, fails the step with "failed to clean project
    // folder: <its path>: <cause>". Mounts are looked for again, in each folder just before it
    // moves and in the whole backup folder once all moved: one made since
    // check_no_mount_to_set_aside fails the step as that check fails.
    [[nodiscard]] SyncStatus set_aside();

    // Fails as check_no_mount_to_set_aside does when a folder in the backup folder is a mount or
    // lies on another file system (its path shown below the project's path): the backup could
    // not be removed whole.
    [[nodiscard]] SyncStatus check_no_mount_in_backup() const;

    // Moves the new entries from the staging folder into the project, never over an entry that
    // is there (one that appeared after the old entries were set aside): that fails the step
    // with "failed to move downloaded files in: <its path>: File exists (os error 17)".
    [[nodiscard]] SyncStatus move_in();

    // The project, the staging folder and the backup folder are all still where they were;
    // otherwise a failure with `failed`, the path of the one that went, and ": folder moved or
    // replaced during the re-download".
    [[nodiscard]] SyncStatus check_places(const std::string& failed) const;

    // What an undo could not put back; nothing is ever deleted for it.
    struct Leftovers {
        bool old_entries_back = true;              // else some stay in the backup folder
        std::vector<std::string> new_entries_left; // downloaded entries still in the project
        std::vector<std::string> kept; // folders that keep what another program wrote meanwhile
    };

    // Puts the project back as it was, never replacing anything: the new entries that are
    // still just as the download placed them (`placed`) go back into the staging folder; of one
    // that another program wrote into or edited meanwhile only what is still as placed is
    // removed, and the rest stays where it is (reported in `kept`); one that another program
    // replaced is left alone. Then the old entries come back from the backup folder. An entry
    // that cannot be moved back stays where it is and is reported.
    [[nodiscard]] Leftovers undo();

  private:
    const std::filesystem::path& m_project_path;
    const Folder& m_project;
    FileIdentity m_project_identity;
    const OwnFolder& m_staging;
    const OwnFolder& m_backup;
    PlacedEntries& m_placed;
    struct MovedIn {
        std::string name;
        FileIdentity identity;
    };
    std::vector<std::string> m_set_aside;
    std::vector<MovedIn> m_moved_in;
};

} // namespace quillora::sync
