/*
 * Opens a project's repository for reading and answers questions about its HEAD, branch, tags and
 * index. The call to begin comes first: it notes the repository's place, opens it, checks that the
 * two agree and asks for a held git folder. The queries then read through that folder, or through
 * libgit2 when none is held. After the reading, check_read compares the place once more, to notice
 * a repository that changed meanwhile.
 */
#include "core/history/history_reading.hpp"

#include "core/history/repo_access.hpp"
#include "core/history/storage/held_reads.hpp"
#include "core/history/storage/index_entries.hpp"

#include <algorithm>

namespace quillora {

namespace {

// One hook serves the whole process, empty until set; reach skips an empty one.
std::function<void(HistoryReadStep)>& read_hook() {
    static std::function<void(HistoryReadStep)> hook;
    return hook;
}

void reach(HistoryReadStep step) {
    if (auto& hook = read_hook())
        hook(step);
}

// A missing id and a failed lookup both give null, so callers cannot tell them apart.
CommitHandle commit_of(git_repository* repo, const std::optional<git_oid>& id) {
    git_commit* commit = nullptr;
    if (!id || git_commit_lookup(&commit, repo, &*id) != 0)
        return nullptr;
    return CommitHandle(commit);
}

} // namespace

void set_history_read_hook(std::function<void(HistoryReadStep)> hook) {
    read_hook() = std::move(hook);
}

Status HistoryReading::begin(const std::filesystem::path& project) {
    ensure_git_initialized();
    m_project = project;
    if (auto begun = m_step.begin(project); !begun) {
        if (begun.error().ends_with(ProjectHandle::k_project_folder_is_link))
            return begun;
        // A project whose folder cannot be examined is answered as its repository's opening
        // fails, as it always was.
        TRY(open_history_repo(project));
        return begun;
    }
    // Noted before the opening, so that the repository then opened by path can be compared with
    // it.
    m_place = current_repository_place(project);
    reach(HistoryReadStep::Begun);
    auto repo = open_history_repo(project);
    if (!repo) {
        // The repository found by a path that leads elsewhere by now is not this project's.
        TRY(check_repository_place(*m_place));
        return failure(repo.error());
    }
    m_repo = std::move(*repo);
    TRY(check_repository_place(*m_place, m_repo.get()));
    TRY(hold_repository_objects(*m_place, m_repo.get()));
    m_git = held_git_folder(*m_place, m_repo.get());
    reach(HistoryReadStep::Opened);
    return {};
}

// An unreadable HEAD and one without a commit both come back as none; read_head_id reports the
// first as a failure when the git folder is held.
std::optional<git_oid> HistoryReading::head_id() const {
    if (!m_git) {
        git_oid id;
        if (git_reference_name_to_id(&id, m_repo.get(), "HEAD") != 0)
            return std::nullopt;
        return id;
    }
    auto head = read_head_in(*m_git);
    return head ? head->id : std::nullopt;
}

Result<std::optional<git_oid>> HistoryReading::read_head_id() const {
    if (!m_git)
        return head_id();
    auto head = TRY(read_head_in(*m_git));
    return head.id;
}

Result<CommitHandle> HistoryReading::read_head_commit() const {
    if (!m_git)
        return quillora::head_commit(m_repo.get());
    return commit_of(m_repo.get(), TRY(read_head_id()));
}

CommitHandle HistoryReading::head_commit() const {
    if (!m_git)
        return quillora::head_commit(m_repo.get());
    return commit_of(m_repo.get(), head_id());
}

TreeHandle HistoryReading::head_tree() const {
    auto commit = head_commit();
    git_tree* tree = nullptr;
    if (!commit || git_commit_tree(&tree, commit.get()) < 0)
        return nullptr;
    return TreeHandle(tree);
}

Result<std::string> HistoryReading::branch() const {
    if (!m_git)
        return check_history_branch(m_repo.get());
    auto head = TRY(read_head_in(*m_git));
    if (!head.branch)
        return failure("History paused: check out a branch before committing");
    return std::move(*head.branch);
}

Status HistoryReading::check_idle() const {
    if (!m_git)
        return check_repository_idle(m_repo.get());
    // Asked first, so a rebase that has detached HEAD is answered with the branch message rather
    // than the operation's.
    TRY(branch());
    if (operation_under_way_in(*m_git))
        return failure("History paused during a Git merge, rebase or other operation");
    return {};
}

Status HistoryReading::check_quiet() const {
    TRY(check_idle());
    // The local variable hides the method's name within its own initializer, hence the explicit
    // this.
    auto index = TRY(this->index());
    auto tree = head_tree();
    // No tree may mean an unborn HEAD or a failed read, so the comparison goes on without one only
    // if check_head_unborn succeeds.
    if (!tree)
        TRY(check_head_unborn(m_repo.get()));
    return check_index_quiet_against(m_repo.get(), tree.get(), index.get());
}

Result<IndexHandle> HistoryReading::index() const {
    if (!m_git)
        return read_repository_index(m_repo.get());
    // libgit2 keeps an index's path as it is given: the held folder's own path stays bound to it.
    auto path = (m_git->handle_path() / "index").string();
    return git_make<IndexHandle>(
        [&](git_index** out) { return git_index_open(out, path.c_str()); });
}

Result<std::vector<std::pair<std::string, git_oid>>> HistoryReading::tags() const {
    if (m_git)
        return tags_in(*m_git);
    std::vector<std::pair<std::string, git_oid>> tags;
    git_strarray names{};
    if (git_tag_list(&names, m_repo.get()) < 0)
        return tags;
    for (std::size_t i = 0; i < names.count; ++i) {
        git_oid id;
        std::string name = names.strings[i];
        // Listed names lack their folder, so "v1" is looked up as "refs/tags/v1". An annotated tag
        // gives the id of its tag object, not of the commit, and a name that does not resolve is
        // left out.
        if (git_reference_name_to_id(&id, m_repo.get(), ("refs/tags/" + name).c_str()) == 0)
            tags.emplace_back(std::move(name), id);
    }
    git_strarray_dispose(&names);
    std::sort(tags.begin(), tags.end(),
              [](const auto& left, const auto& right) { return left.first < right.first; });
    return tags;
}

Status HistoryReading::check_read() const {
    // The hook runs before the check, so a change it makes to the place still comes before the
    // comparison.
    reach(HistoryReadStep::Read);
    return check_place();
}

Status HistoryReading::check_place() const {
    return check_repository_place(*m_place, m_repo.get());
}

} // namespace quillora
