#include "core/history/history_step.hpp"

#include "core/history/repo_access.hpp"

namespace quillora {

Status HistoryStep::begin(const std::filesystem::path& project) {
    m_project = project;
    if (RepositoryPlace* outer = began_repository_place(project)) {
        m_place = outer;
        return {};
    }
    m_own = TRY(note_repository_place(project));
    m_place = &*m_own;
    m_scope.emplace(*m_place);
    return {};
}

RepositoryPlace& HistoryStep::place() const {
    return *m_place;
}

ProjectHandle& HistoryStep::opening() const {
    return *m_place->opening;
}

Result<git_repository*> HistoryStep::repository() {
    if (m_repo)
        return m_repo.get();
    auto repo = TRY(open_history_repo(m_project));
    TRY(check_repository_place(*m_place, repo.get()));
    // Every object the step reads or writes is the held repository's from here on.
    TRY(hold_repository_objects(*m_place, repo.get()));
    m_repo = std::move(repo);
    return m_repo.get();
}

Result<std::string> HistoryStep::prefix() {
    if (m_prefix)
        return *m_prefix;
    auto* repo = TRY(repository());
    m_prefix = TRY(document_prefix(repo, m_project));
    return *m_prefix;
}

} // namespace quillora
