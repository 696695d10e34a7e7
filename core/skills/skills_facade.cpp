/*
 * Puts the skill routines behind backend operations: apart from the catalogue, each method hands
 * within_operation a lambda that calls its routine. Where the reply is JSON, the lambda unwraps
 * the routine's result with TRY and converts the value, so a failure skips the conversion and
 * leaves the lambda as its error. The content reader and the two removals pass their routine's
 * result on as it is.
 */
#include "core/skills/skills_facade.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/skills/catalog.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/skills/skill_changes.hpp"

namespace quillora {

namespace {

// Starting from an explicit array makes an empty list reply `[]`; a default-constructed JSON value
// would be null.
OrderedJson skills_json(const std::vector<InstalledSkill>& skills) {
    auto list = OrderedJson::array();
    for (const auto& skill : skills)
        list.push_back(installed_skill_json(skill));
    return list;
}

} // namespace

OrderedJson backend_skill_categories(const Backend&) {
    return skill_categories_json(skills_catalog());
}

Result<OrderedJson> backend_check_skills_installed(const Backend& backend,
                                                   const std::optional<std::string>& project_path) {
    // The return type is spelled out because the lambda returns in two ways: TRY leaves with an
    // error, the last line with plain JSON.
    return within_operation(backend, StartUpRecovery::NotNeeded, [&]() -> Result<OrderedJson> {
        return skills_status_json(TRY(check_skills_installed(backend, project_path)));
    });
}

Result<OrderedJson> backend_list_installed_skills(const Backend& backend,
                                                  const std::optional<std::string>& project_path) {
    return within_operation(backend, StartUpRecovery::NotNeeded, [&]() -> Result<OrderedJson> {
        return skills_json(TRY(list_installed_skills(backend, project_path)));
    });
}

Result<CountedText> backend_get_skill_content(const Backend& backend,
                                              const std::string& skill_folder,
                                              const std::optional<std::string>& project_path) {
    return within_operation(backend, StartUpRecovery::NotNeeded,
                            [&] { return get_skill_content(backend, skill_folder, project_path); });
}

Result<OrderedJson> backend_import_skill_from_folder(const Backend& backend,
                                                     const std::string& source_path) {
    // The reply has the same form as that of backend_list_installed_skills, since both go through
    // skills_json.
    return within_operation(backend, StartUpRecovery::NotNeeded, [&]() -> Result<OrderedJson> {
        return skills_json(TRY(import_skill_from_folder(backend, source_path)));
    });
}

Status backend_delete_installed_skill(const Backend& backend, const std::string& skill_folder) {
    return within_operation(backend, StartUpRecovery::NotNeeded,
                            [&] { return delete_installed_skill(backend, skill_folder); });
}

Status backend_uninstall_scientific_skills(const Backend& backend,
                                           const std::optional<std::string>& project_path) {
    return within_operation(backend, StartUpRecovery::NotNeeded,
                            [&] { return uninstall_scientific_skills(backend, project_path); });
}

} // namespace quillora
