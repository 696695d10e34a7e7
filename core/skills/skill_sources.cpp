/*
 * Builds the GitHub addresses skills are fetched from and the labels that name those sources. An
 * environment variable can replace each list, but only as a whole and with the expected number of
 * words; otherwise the built-in list is used. The order of the archive addresses is shared with
 * archive_label_at, so the two must change together.
 */
#include "core/skills/skill_sources.hpp"

#include <fmt/format.h>

#include <sstream>

namespace quillora {

namespace {

// The blank-separated words of an override variable, when it holds exactly `count` of them.
std::optional<std::vector<std::string>> override_list(const EnvironmentReader& environment,
                                                      const char* name, std::size_t count) {
    auto value = environment(name);
    if (!value)
        return std::nullopt;
    std::istringstream words(*value);
    std::vector<std::string> list;
    for (std::string word; words >> word;)
        list.push_back(word);
    // A partial list is ignored, not filled up: two words where three are expected give the
    // defaults, as does a blank value.
    if (list.size() != count)
        return std::nullopt;
    return list;
}

} // namespace

std::vector<std::string> skill_raw_bases(const EnvironmentReader& environment) {
    if (auto list = override_list(environment, "QUILLORA_SKILLS_RAW_BASES", 2))
        return *list;
    auto base = [](std::string_view repository) {
        return fmt::format("https://raw.githubusercontent.com/{}/{}/main/scientific-skills",
                           k_skills_owner, repository);
    };
    // The current repository comes first, the former one second.
    return {base(k_skills_repository), base(k_skills_former_repository)};
}

std::vector<std::string> skills_archive_urls(const EnvironmentReader& environment) {
    if (auto list = override_list(environment, "QUILLORA_SKILLS_ARCHIVE_URLS", 3))
        return *list;
    return {
        fmt::format("https://github.com/{}/{}/archive/refs/heads/main.tar.gz", k_skills_owner,
                    k_skills_repository),
        fmt::format("https://codeload.github.com/{}/{}/tar.gz/refs/heads/main", k_skills_owner,
                    k_skills_repository),
        fmt::format("https://github.com/{}/{}/archive/refs/heads/main.tar.gz", k_skills_owner,
                    k_skills_former_repository),
    };
}

std::string download_source_label(std::string_view location) {
    // Tested first, so a codeload address is labelled as such whichever repository it names.
    if (location.find("codeload.github.com") != std::string_view::npos)
        return "GitHub codeload";
    if (location.find(k_skills_former_repository) != std::string_view::npos)
        return "legacy GitHub archive";
    return "GitHub archive";
}

std::string archive_label_at(std::size_t index) {
    static constexpr std::string_view k_labels[] = {"GitHub archive", "GitHub codeload",
                                                    "legacy GitHub archive"};
    // The remainder keeps the index in range: 3 gives the first label again.
    return std::string(k_labels[index % 3]);
}

} // namespace quillora
