#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <string>

namespace quillora {

// Keeps a project's folder from being renamed under a running history step, process-wide.
// Thread-safe. A step marks the folder for as long as its guard lives; a rename marks it for the
// rename itself. A step that starts during a rename waits for it (a rename is one system call and
// a registry write); a rename that finds a step running refuses, so that a rename, which holds
// the projects lock, never waits for a step that may need that lock.
class ProjectStepGuard {
  public:
    ProjectStepGuard(ProjectStepGuard&& other) noexcept;
    ProjectStepGuard& operator=(ProjectStepGuard&&) = delete;
    ProjectStepGuard(const ProjectStepGuard&) = delete;
    ~ProjectStepGuard();

  private:
    friend ProjectStepGuard begin_project_step(const std::filesystem::path& root);
    friend Result<ProjectStepGuard> begin_project_rename(const std::filesystem::path& root);
    enum class Kind { Step, Rename };
    ProjectStepGuard(std::string key, Kind kind) : m_key(std::move(key)), m_kind(kind) {}
    std::string m_key; // empty once moved from
    Kind m_kind;
};

// Marks a history step on the project folder `root`; waits while the folder is being renamed.
[[nodiscard]] ProjectStepGuard begin_project_step(const std::filesystem::path& root);

// Marks a rename of `root`; fails with "History step in progress; rename the project when it
// finishes" while a step runs there.
[[nodiscard]] Result<ProjectStepGuard> begin_project_rename(const std::filesystem::path& root);

} // namespace quillora
