#pragma once

#include "core/history/storage/git_support.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace quillora {

// Where a history step found the project and its repository when it began. The step writes the
// index, the objects and the branch only while the project's path and the repository's git
// folder still name these very folders: a folder moved away, or swapped for a link to another
// one, must never receive the step's writes.
struct RepositoryPlace {
    std::filesystem::path project;
    FileIdentity project_folder;      // the folder the project's path named (a link there followed)
    std::filesystem::path git_folder; // the git folder of the repository that opened for it
    std::optional<FileIdentity> git;  // none before the repository exists
    // The git folder held open from the note on (none before the repository exists): its
    // identity cannot be taken by another folder while the step runs. libgit2 takes paths only,
    // and makes every path it is given canonical (a descriptor's own path, /proc/self/fd/N, too),
    // so its writes go by the git folder's path: the step compares the folder at that path with
    // this one before each write and after each batch of writes.
    std::shared_ptr<Folder> git_opening;
    // The project folder as the step opened it: the history's own files of the step (its state)
    // are written through this opening, never through a fresh one on the project's path.
    std::shared_ptr<ProjectHandle> opening;
};

// Notes the project folder, opened as ProjectHandle::open opens it (a link at the project's path
// is refused: "<path>: " + ProjectHandle::k_project_folder_is_link), and, when a repository opens
// for the project, its git folder. Fails with "<path>: <system's text>" when the project folder,
// or a folder above it on the way to the repository, cannot be opened or examined, and as
// check_repository_place does (naming the project's path) when the repository found by the
// project's path is not the one git finds from the folder opened (a link put at the path
// meanwhile led the search elsewhere). `opened` (when given) receives the repository found, as
// open_history_repo opened it, when the place is noted with one.
[[nodiscard]] Result<RepositoryPlace> note_repository_place(const std::filesystem::path& project,
                                                            RepoHandle* opened = nullptr);

// The moments of note_repository_place a test hook is called at: the project folder opened (the
// repository not yet looked for by the project's path), and a repository found (not yet checked).
enum class PlaceNotingStep { ProjectOpened, RepositoryFound };

// Installs a hook that note_repository_place calls at each PlaceNotingStep (tests only; null
// removes it). Set only while no history step runs on another thread.
void set_place_noting_hook(std::function<void(PlaceNotingStep)> hook);

// Fails with "<path>: moved or replaced during the history step; nothing was written there"
// when the project's path or the noted git folder no longer names the folder noted (the path of
// the one that changed), or when `repo` (when given) is not the repository noted (the noted git
// folder's path, or the project's when none was noted: never the path `repo` was found at, which
// a link may have led anywhere). Never writes.
[[nodiscard]] Status check_repository_place(const RepositoryPlace& place,
                                            git_repository* repo = nullptr);

// The same for a step that may have written into the repository already (its index lock taken,
// objects written): a change found then is answered with
// "<path>: moved or replaced during the history step; " + k_written_before_found, followed by
// k_written_held_only when `repo`'s writes go through the held git folder (held_git_folder).
[[nodiscard]] Status check_repository_place_after_writes(const RepositoryPlace& place,
                                                         git_repository* repo);

inline constexpr const char* k_written_before_found =
    "the step had already written into the repository found there before the change was found";

// What a change found after the step's writes adds when every write of the step went through the
// git folder it holds open (held_git_folder): none reached the repository that took the path.
inline constexpr const char* k_written_held_only =
    "; it wrote only into the repository it held open, and nothing into the one found there now";

// The git folder the step holds open, when it is also `repo`'s common git folder (where the
// objects, the references and, with the index, every file a recording writes lie): the step
// then writes those through it (held_git_path), never by the git folder's path. Null otherwise
// (no repository when the step began, or a linked worktree's).
[[nodiscard]] const Folder* held_git_folder(const RepositoryPlace& place, git_repository* repo);

// The path to write `repo`'s common git folder through: the held folder's own handle path
// (Folder::handle_path), which names that very folder whatever its path names by then; without a
// held folder, the common git folder's path.
[[nodiscard]] std::filesystem::path held_git_path(const RepositoryPlace& place,
                                                  git_repository* repo);

// Gives `repo` an object database opened through held_git_path, so that every object the step
// reads or writes (blobs, trees, commits) is the held repository's, never one found at the git
// folder's path after a swap. Nothing without a held folder. Fails with the git error text.
[[nodiscard]] Status hold_repository_objects(const RepositoryPlace& place, git_repository* repo);

// The failure of check_repository_place for the folder at `path`.
[[nodiscard]] Status repository_place_changed(const std::filesystem::path& path);

// While it lives, the history steps of this thread on `place.project` find `place` as the place
// their step began with (current_repository_place), so that a step made of several parts
// (a read, then a recording) checks everything against one beginning. Scopes nest; the
// innermost holds. `place` takes the repository a part of the step makes when the step began
// without one (began_repository_place). One thread; not movable.
class RepositoryPlaceScope {
  public:
    explicit RepositoryPlaceScope(RepositoryPlace& place);
    ~RepositoryPlaceScope();
    RepositoryPlaceScope(const RepositoryPlaceScope&) = delete;
    RepositoryPlaceScope& operator=(const RepositoryPlaceScope&) = delete;

  private:
    RepositoryPlace* m_previous;
};

// The place of the innermost scope of this thread for `project`, or null.
const RepositoryPlace* current_repository_place(const std::filesystem::path& project);

// The same, for the part of a step that makes the repository the step began without: it notes
// the repository it made there, so that the rest of the step compares against that one.
RepositoryPlace* began_repository_place(const std::filesystem::path& project);

// The place the current step began with (current_repository_place), or one noted now.
[[nodiscard]] Result<RepositoryPlace> step_repository_place(const std::filesystem::path& project);

// The beginning of one history step (a recording, a restore, a label): notes the place when the
// step begins and holds it (RepositoryPlaceScope) while it lives, so that every part of the step
// compares against that beginning and never against a place noted afresh. Inside a step already
// begun on the same project by this thread, the outer step's place holds and nothing is noted.
// One thread; not movable.
class HistoryStepBeginning {
  public:
    HistoryStepBeginning() = default;
    HistoryStepBeginning(const HistoryStepBeginning&) = delete;
    HistoryStepBeginning& operator=(const HistoryStepBeginning&) = delete;

    // Fails as note_repository_place does.
    [[nodiscard]] Status begin(const std::filesystem::path& project);

    // The project folder as the step (or the outer step it joined) opened it, for the step's own
    // writes into the project, so that the project is opened once for the whole step. Only after
    // begin succeeded, while this lives.
    [[nodiscard]] ProjectHandle& opening() const;

  private:
    std::filesystem::path m_project;
    std::optional<RepositoryPlace> m_place;
    std::optional<RepositoryPlaceScope> m_scope;
};

} // namespace quillora
