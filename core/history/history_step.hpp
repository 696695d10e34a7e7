#pragma once

#include "core/history/repository_place.hpp"
#include "core/history/storage/git_support.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

// One history step, opened once where the command that runs it begins and handed down to every
// part of it (the read of the project, the streamed blobs, the recording, the pending
// operations): the project folder as the step opened it, the place noted then, one repository
// opened for the whole step and the project's document prefix in it. No part opens the project
// or the repository again by path, and every part checks against this one beginning.
//
// While it lives, the parts of the step not yet handed it (those reached by the project's path)
// find its place through RepositoryPlaceScope. Inside a step already begun on the same project
// by this thread, it joins that step: the outer place holds and nothing is noted again, so a
// project folder or git folder swapped since the outer beginning is refused, never noted afresh;
// when the outer step is a HistoryStep, its repository and prefix are the ones answered.
// One thread; neither copied nor moved.
class HistoryStep {
  public:
    HistoryStep() = default;
    ~HistoryStep();
    HistoryStep(const HistoryStep&) = delete;
    HistoryStep& operator=(const HistoryStep&) = delete;

    // Fails as note_repository_place does.
    [[nodiscard]] Status begin(const std::filesystem::path& project);

    // The project's path, as the command named it. Only after begin succeeded.
    [[nodiscard]] const std::filesystem::path& project() const { return m_project; }
    // The place the step (or the outer step it joined) began with.
    [[nodiscard]] RepositoryPlace& place() const;
    // The project folder as the step opened it, for the step's own writes into the project.
    [[nodiscard]] ProjectHandle& opening() const;

    // The repository found for the project, opened on the first call and kept for the step:
    // checked against the place (check_repository_place) and its objects read and written
    // through the held git folder (hold_repository_objects). Fails as open_history_repo and
    // those do; a later call after a failure tries again.
    [[nodiscard]] Result<git_repository*> repository();

    // The project's place inside the repository's working folder (document_prefix), computed on
    // the first call.
    [[nodiscard]] Result<std::string> prefix();

  private:
    std::filesystem::path m_project;
    std::optional<RepositoryPlace> m_own;
    std::optional<RepositoryPlaceScope> m_scope;
    RepositoryPlace* m_place = nullptr;
    HistoryStep* m_outer = nullptr;    // the step joined, when it is one of these
    HistoryStep* m_previous = nullptr; // the thread's innermost step before this one began
    bool m_innermost = false;          // this step is the thread's innermost one
    RepoHandle m_noted; // the repository the noting of the place opened, until it is taken
    RepoHandle m_repo;
    std::optional<std::string> m_prefix;
};

} // namespace quillora
