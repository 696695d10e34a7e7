#pragma once

#include "core/backend/backend.hpp"
#include "core/projects/default_projects.hpp"
#include "core/projects/file_access.hpp"
#include "core/projects/file_listing.hpp"
#include "core/projects/project.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The methods the shell's commands call. Each one opens an operation (refused with "Backend is
// shutting down" once shutdown has begun), runs its routine, closes the operation whether the
// routine succeeded or not and returns the routine's result unchanged. They never wait, spawn or
// lock themselves; the command decides the thread (main thread or blocking pool) and the
// routines take their locks.

// A registration waits, as its project's commands do, until the start-up has settled a creation
// from a template that a kill cut at that folder (await_template_destination).
[[nodiscard]] Result<Project> backend_project_register(const Backend& backend,
                                                       const std::filesystem::path& root);
[[nodiscard]] Result<Project> backend_project_relocate(const Backend& backend,
                                                       std::string_view project_id,
                                                       const std::filesystem::path& root);
[[nodiscard]] Result<Project>
backend_project_rename(const Backend& backend, std::string_view project_id, std::string_view name);
[[nodiscard]] Result<FileRead>
backend_project_read(const Backend& backend, std::string_view project_id, std::string_view path);
[[nodiscard]] Result<std::string>
backend_project_write(const Backend& backend, std::string_view project_id, std::string_view path,
                      std::span<const std::uint8_t> bytes,
                      const std::optional<std::string>& expected_revision);
[[nodiscard]] Status backend_project_mutate(const Backend& backend, std::string_view project_id,
                                            std::string_view path, std::string_view action,
                                            const std::optional<std::string>& destination);
// The listing as its reply text (written while walking).
[[nodiscard]] Result<std::string> backend_project_list(const Backend& backend,
                                                       std::string_view project_id);
[[nodiscard]] Result<std::vector<DefaultProject>> backend_default_projects(const Backend& backend);

} // namespace quillora
