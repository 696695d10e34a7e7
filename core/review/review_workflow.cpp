#include "core/backend/state_store.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/turn_review.hpp"

namespace quillora {

namespace {
constexpr std::string_view k_intent_prefix = "history-accept-";
constexpr std::string_view k_review_prefix = "review-";
constexpr std::string_view k_json_suffix = ".json";

bool is_store_name(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() + k_json_suffix.size() && name.starts_with(prefix) &&
           name.ends_with(k_json_suffix);
}

// Intent files and reviews are written by the agent's turn workflow; until it records them there
// is nothing to finish for a file found here.
Status finish_accept_intent_file(const Backend&, const std::filesystem::path&) {
    return {};
}
} // namespace

void scan_accept_intents(const Backend& backend) {
    auto folder = data_folder(backend);
    if (!folder)
        return;
    std::vector<std::filesystem::path> intents;
    std::vector<std::string> reviewed_projects;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*folder, error)) {
        auto name = entry.path().filename().string();
        if (is_store_name(name, k_intent_prefix))
            intents.push_back(entry.path());
        else if (is_store_name(name, k_review_prefix))
            reviewed_projects.push_back(
                name.substr(k_review_prefix.size(),
                            name.size() - k_review_prefix.size() - k_json_suffix.size()));
    }
    for (const auto& intent : intents)
        (void)finish_accept_intent_file(backend, intent);
    for (const auto& project_id : reviewed_projects)
        (void)update_turn_review(backend, project_id);
}

Status update_turn_review(const Backend&, const std::string&) {
    return {};
}

} // namespace quillora
