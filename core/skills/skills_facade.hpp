#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/counted_read.hpp"
#include "platform/json/json_store.hpp"

#include <optional>
#include <string>

namespace quillora {

// The methods behind the skills commands. All but the catalogue open an operation of the
// backend (refused with "Backend is shutting down" once shutdown has begun), run their routine
// on the calling thread and close the operation on every path. Replies are JSON in the order
// the front end reads.

// The built-in catalogue; opens no operation and never fails.
[[nodiscard]] OrderedJson backend_skill_categories(const Backend& backend);

[[nodiscard]] Result<OrderedJson>
backend_check_skills_installed(const Backend& backend,
                               const std::optional<std::string>& project_path);
[[nodiscard]] Result<OrderedJson>
backend_list_installed_skills(const Backend& backend,
                              const std::optional<std::string>& project_path);
[[nodiscard]] Result<CountedText>
backend_get_skill_content(const Backend& backend, const std::string& skill_folder,
                          const std::optional<std::string>& project_path);
[[nodiscard]] Result<OrderedJson> backend_import_skill_from_folder(const Backend& backend,
                                                                   const std::string& source_path);
[[nodiscard]] Status backend_delete_installed_skill(const Backend& backend,
                                                    const std::string& skill_folder);
[[nodiscard]] Status
backend_uninstall_scientific_skills(const Backend& backend,
                                    const std::optional<std::string>& project_path);

} // namespace quillora
