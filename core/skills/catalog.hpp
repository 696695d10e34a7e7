#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quillora {

// One entry of the built-in catalogue: its display name and the folder that holds its SKILL.md,
// which is also its folder name once installed.
struct SkillEntry {
    std::string name;
    std::string folder;
};

struct SkillCategory {
    std::string id;
    std::string name;
    std::string icon;
    std::uint64_t skill_count = 0;
    std::vector<SkillEntry> skills;
};

// The built-in catalogue of scientific skills, 16 categories in display order, built afresh on
// every call. Entries are neither sorted nor deduplicated. Never fails; touches nothing.
[[nodiscard]] std::vector<SkillCategory> skills_catalog();

// The catalogue as the front end receives it: an array of {id, name, icon, skill_count, skills},
// each skill as {name, folder}, keys in this order.
[[nodiscard]] nlohmann::ordered_json skill_categories_json(const std::vector<SkillCategory>& list);

} // namespace quillora
