#pragma once

#include "core/history/history_state.hpp"
#include "core/history/repo_access.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/tree_writer.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// Makes the project ready for the history under its history lock: opens the discovered
// repository, or moves an older layout (".codexorvel/history", ".claudeorvel/history.git") to
// "<project>/.git", or creates "<project>/.git" and appends the "# codex-orvel" block to
// ".gitignore"; writes the three exclusion lines to "info/exclude"; and, when HEAD has no commit,
// records `files` (plus ".gitignore") as "docs(history): initial document" (also when a history
// state that outlived a deleted repository lists it as done). Runs on the blocking pool; fails
// with a message and leaves what it did before the failure. Every write goes to the project
// folder (and then the repository) the call found when it took the lock: a project path or a
// ".git" that names another folder meanwhile fails the call with that path, nothing written
// there. `stop` also ends the first commit
// while it is built, with "Backend is shutting down": nothing is committed, no index lock stays,
// and the next call makes the first commit from the files it is then given.
[[nodiscard]] Status prepare_history_repository(const std::filesystem::path& project, FileMap files,
                                                HistoryStop stop = nullptr);
// The same, calling `scan` for the project's current files only when HEAD has no commit; its
// failure fails the call there. The wait for the history lock ends at `stop` (see HistoryStop).
[[nodiscard]] Status prepare_history_repository(const std::filesystem::path& project,
                                                const std::function<Result<FileMap>()>& scan,
                                                HistoryStop stop = nullptr);

// The first version as a split scan of the project gives it (scan_held_project_files_split): the
// files it read whole, and those it left on disk unread (project-relative paths), each opened by
// `open` when the first version records it (nothing: gone since the scan, and left out as a scan
// leaves it) and its blob written into the repository as a stream, never held whole.
struct ScannedFirstVersion {
    FileMap files;
    std::vector<std::string> unread;
    std::function<Result<std::optional<File>>(const std::string& path)> open;
};
// The same as the form with `scan` above, the first version taken from a split scan.
[[nodiscard]] Status
prepare_history_repository_from_scan(const std::filesystem::path& project,
                                     const std::function<Result<ScannedFirstVersion>()>& scan,
                                     HistoryStop stop = nullptr);

// The same, reading the first version (only when HEAD has no commit) from the disk as a snapshot
// reads it: a large file is never held whole, its blob written as a stream (capture_worktree).
// The contents of `kept` stand in for what the disk holds at their paths (a path kept as none
// is left out); like ".gitignore", they are recorded as far as the history records such files.
[[nodiscard]] Status prepare_history_repository_from_disk(const std::filesystem::path& project,
                                                          const FilePatch& kept,
                                                          HistoryStop stop = nullptr);

// The moments of prepare_history_repository that tests can pause at.
enum class HistoryInitStep {
    ProjectOpened,     // the project folder is open, no repository created yet
    RepositoryCreated, // the repository exists, nothing else written
    ExclusionsWriting, // the exclusion lines made, the place checked, "info/exclude" not written
    ExclusionsWritten, // "info/exclude" holds the exclusion lines
    LegacyMoved,       // an older layout's git folder is ".git" now, its configuration as it was
};

// Installs a hook called at each step above (tests only; null removes it). Set it while no
// preparation runs.
void set_history_init_hook(std::function<void(HistoryInitStep)> hook);

// Yes when the old-layout folder `folder` (relative to the project's opening `project`) holds
// nothing, or only an empty real ".git" folder. Every folder is entered from the project's
// opening without following a link: a link on the way fails with "<path>: " +
// k_folder_link_text, a missing folder with the system's text.
[[nodiscard]] Result<bool> legacy_history_is_empty(TreeWriter& project, const std::string& folder);

// Each of * ? [ ] ! # and the space gets a backslash in front of it.
std::string escape_exclude_pattern(std::string_view text);

// The ignore block appended to ".gitignore" when a repository is created.
extern const char* const k_gitignore_block;

} // namespace quillora
