#include "core/proposals/held_project_checks.hpp"

#include "core/history/project_files.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/restore.hpp"
#include "core/history/storage/held_reads.hpp"
#include "core/history/storage/object_store.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/proposals/project_path_walk.hpp"
#include "platform/fs/file_status.hpp"

#include <git2/sys/repository.h>

#include <algorithm>
#include <optional>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// The project's document repository as the held project folder leads to it.
struct HeldRepository {
    Folder root;
    RepoHandle repo;
    // The project's own git folder, entered from the held root; none when the repository was
    // found otherwise (a `.git` file or link naming it, or a repository above the project).
    std::optional<Folder> git;
};

std::string link_refused(const fs::path& path) {
    return path.string() + ": " + k_symlink_refused;
}

// The project's own git folder `.git` of the held root: none when there is none or it is not a
// folder. A `.git` file or link names the user's own git layout (a separate git folder, a
// worktree's), which the history finds by discovery as git does: the repository is then found
// that way too. A link put there while the folder is opened is refused by name.
Result<std::optional<Folder>> held_git_folder_of(const Folder& root, const fs::path& root_path) {
    auto git_path = root_path / ".git";
    auto info = root.info(".git");
    if (!info) {
        if (info.error().ends_with("(os error 2)"))
            return std::optional<Folder>();
        return failure(git_path.string() + ": " + info.error());
    }
    if (info->type != EntryType::Folder)
        return std::optional<Folder>();
    auto git = root.open_folder(".git");
    if (!git) {
        if (git.error().ends_with(k_folder_link_text))
            return failure(link_refused(git_path));
        return failure(git_path.string() + ": " + git.error());
    }
    auto head = git->info("HEAD");
    if (head && head->type == EntryType::Link)
        return failure(link_refused(git_path / "HEAD"));
    return std::optional<Folder>(std::move(*git));
}

// Opens the repository from the held root (its own descriptor path, never the project's path)
// and, when the project has its own git folder, checks that the repository opened is that very
// folder and gives it the held folder's object database.
Result<HeldRepository> open_held_repository(TreeWriter& project, const fs::path& root) {
    auto folder = TRY(held_project_root(project, root));
    auto git = TRY(held_git_folder_of(folder, root));
    auto repo = TRY(open_history_repo(folder.handle_path()));
    if (git) {
        auto opened = file_info(git_repository_path(repo.get()), Links::Follow);
        auto held = git->identity();
        if (!opened || !held || opened->identity() != *held)
            return failure(repository_place_changed(root / ".git").error());
        // libgit2 keeps the objects folder's path as it is given: the handle path stays bound to
        // the held folder.
        TRY(guard_repository_objects(repo.get(), git->handle_path() / "objects",
                                     root / ".git" / "objects"));
    }
    return HeldRepository{std::move(folder), std::move(repo), std::move(git)};
}

// HEAD's tree of the held repository, or null (no commit yet, or HEAD unreadable).
TreeHandle held_head_tree(const HeldRepository& held) {
    if (!held.git)
        return head_tree(held.repo.get());
    auto head = read_head_in(*held.git);
    git_commit* commit = nullptr;
    if (!head || !head->id || git_commit_lookup(&commit, held.repo.get(), &*head->id) != 0)
        return nullptr;
    CommitHandle owned(commit);
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, owned.get()) < 0)
        return nullptr;
    return TreeHandle(tree);
}

} // namespace

std::string naming_link_at_root(const fs::path& root, std::string message) {
    for (std::string moved : {root.string() + ": " + TreeWriter::k_moved_text,
                              repository_place_changed(root).error()}) {
        auto at = message.find(moved);
        if (at == std::string::npos || !is_symlink_entry(root))
            continue;
        return message.replace(at, moved.size(),
                               root.string() + ": " + ProjectHandle::k_project_folder_is_link);
    }
    return message;
}

Result<Folder> held_project_root(TreeWriter& project, const fs::path& root) {
    auto folder = writer_root_folder(project);
    if (folder)
        return folder;
    if (folder.error().find(TreeWriter::k_moved_text) == std::string::npos)
        return failure(naming_link_at_root(root, std::move(folder.error())));
    return failure(naming_link_at_root(root, repository_place_changed(root).error()));
}

Result<std::string> read_git_target(TreeWriter& project, const fs::path& root) {
    ensure_git_initialized();
    auto held = TRY(open_held_repository(project, root));
    if (!held.git) {
        auto branch = TRY(check_history_branch(held.repo.get()));
        auto head = head_commit(held.repo.get());
        if (!head)
            return branch + ":None";
        return branch + ":Some(" + oid_hex(*git_commit_id(head.get())) + ")";
    }
    auto head = TRY(read_head_in(*held.git));
    if (!head.branch)
        return failure("History paused: check out a branch before committing");
    if (!head.id)
        return *head.branch + ":None";
    return *head.branch + ":Some(" + oid_hex(*head.id) + ")";
}

namespace {

// The branch and the head of a Git target as read_git_target words it ("<branch>:Some(<head>)",
// "<branch>:None"; a reference name never holds ':'), none for any other text.
struct SplitTarget {
    std::string_view branch;
    std::optional<std::string_view> head;
};

std::optional<SplitTarget> split_git_target(std::string_view target) {
    auto colon = target.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto branch = target.substr(0, colon);
    auto rest = target.substr(colon + 1);
    if (rest == "None")
        return SplitTarget{branch, std::nullopt};
    if (rest.starts_with("Some(") && rest.ends_with(')') && rest.size() == 5 + 40 + 1)
        return SplitTarget{branch, rest.substr(5, 40)};
    return std::nullopt;
}

// Whether `message` bears the trailer of one of the operations `completed`.
bool names_completed_operation(const char* message, const std::vector<std::string>& completed) {
    if (!message)
        return false;
    std::string_view text(message);
    return std::any_of(completed.begin(), completed.end(),
                       [&](const std::string& id) { return has_operation_trailer(text, id); });
}

} // namespace

Result<bool> moved_only_by_own_steps(TreeWriter& project, const fs::path& root,
                                     std::string_view from, std::string_view to,
                                     const std::vector<std::string>& completed) {
    auto start = split_git_target(from);
    auto end = split_git_target(to);
    if (!start || !end || start->branch != end->branch || !end->head)
        return false;
    git_oid goal{};
    if (start->head && git_oid_fromstrn(&goal, start->head->data(), start->head->size()) != 0)
        return false;
    git_oid at{};
    if (git_oid_fromstrn(&at, end->head->data(), end->head->size()) != 0)
        return false;
    ensure_git_initialized();
    auto held = TRY(open_held_repository(project, root));
    // Each own commit adds one operation to `completed`, so a longer walk holds another's commit.
    for (std::size_t walked = 0; walked < completed.size(); ++walked) {
        git_commit* found = nullptr;
        if (int code = git_commit_lookup(&found, held.repo.get(), &at); code < 0)
            return failure(git_error_text(code));
        CommitHandle commit(found);
        if (!names_completed_operation(git_commit_message(commit.get()), completed))
            return false;
        auto parents = git_commit_parentcount(commit.get());
        if (parents == 0)
            return !start->head;
        if (parents != 1)
            return false;
        at = *git_commit_parent_id(commit.get(), 0);
        if (start->head && git_oid_equal(&at, &goal))
            return true;
    }
    return false;
}

std::set<std::string> head_executable_paths(TreeWriter& project, const fs::path& root) {
    ensure_git_initialized();
    auto held = open_held_repository(project, root);
    if (!held)
        return {};
    auto tree = held_head_tree(*held);
    // The project's place in the work tree is taken from the held folder's own path too.
    auto paths = collect_tree_executables(held->repo.get(), held->root.handle_path(), tree.get());
    return paths ? std::move(*paths) : std::set<std::string>{};
}

Status settle_restore_in_held_project(const HistoryGuard& guard, TreeWriter& project,
                                      const fs::path& root) {
    // The settle joins this step: its reads and writes go through the step's opening, which
    // must be the folder the command holds.
    HistoryStepBeginning step;
    if (auto begun = step.begin(root); !begun) {
        if (begun.error().ends_with("(os error 2)"))
            return {};
        return failure(naming_link_at_root(root, std::move(begun.error())));
    }
    TRY(check_same_folder(root, project, step.opening()));
    return settle_interrupted_restore(guard, root);
}

Status check_same_folder(const fs::path& root, TreeWriter& held, TreeWriter& step) {
    // The command's opening fails to reach its root once that folder has left the path.
    auto held_folder = writer_root_folder(held);
    if (!held_folder)
        return repository_place_changed(root);
    auto step_folder = TRY(writer_root_folder(step));
    if (TRY(held_folder->identity()) != TRY(step_folder.identity()))
        return repository_place_changed(root);
    return {};
}

} // namespace quillora
