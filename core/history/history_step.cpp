#include "core/history/history_step.hpp"

#include "core/history/repo_access.hpp"

#include <utility>

namespace quillora {

namespace {

// The innermost HistoryStep this thread began (not one that joined another).
HistoryStep*& innermost_step() {
    thread_local HistoryStep* step = nullptr;
    return step;
}

} // namespace

HistoryStep::~HistoryStep() {
    if (m_innermost)
        innermost_step() = m_previous;
}

Status HistoryStep::begin(const std::filesystem::path& project) {
    m_project = project;
    if (RepositoryPlace* outer = began_repository_place(project)) {
        m_place = outer;
        if (HistoryStep* step = innermost_step(); step && step->m_place == outer)
            m_outer = step;
        return {};
    }
    // The repository the noting opened is the step's: it is not opened again.
    m_own = TRY(note_repository_place(project, &m_noted));
    m_place = &*m_own;
    m_scope.emplace(*m_place);
    m_previous = std::exchange(innermost_step(), this);
    m_innermost = true;
    return {};
}

RepositoryPlace& HistoryStep::place() const {
    return *m_place;
}

ProjectHandle& HistoryStep::opening() const {
    return *m_place->opening;
}

Result<git_repository*> HistoryStep::repository() {
    if (m_outer)
        return m_outer->repository();
    if (m_repo)
        return m_repo.get();
    RepoHandle repo = std::move(m_noted);
    if (!repo)
        repo = TRY(open_history_repo(m_project));
    TRY(check_repository_place(*m_place, repo.get()));
    // Every object the step reads or writes is the held repository's from here on.
    TRY(hold_repository_objects(*m_place, repo.get()));
    m_repo = std::move(repo);
    return m_repo.get();
}

Result<std::string> HistoryStep::prefix() {
    if (m_outer)
        return m_outer->prefix();
    if (m_prefix)
        return *m_prefix;
    auto* repo = TRY(repository());
    m_prefix = TRY(document_prefix(repo, m_project));
    return *m_prefix;
}

} // namespace quillora
