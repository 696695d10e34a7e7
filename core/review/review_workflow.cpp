#include "core/backend/state_store.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/turn_review.hpp"
#include "platform/fs/folder.hpp"

namespace quillora {

namespace {
constexpr std::string_view k_intent_prefix = "history-accept-";
constexpr std::string_view k_review_prefix = "review-";
constexpr std::string_view k_json_suffix = ".json";

bool is_store_name(std::string_view name, std::string_view prefix) {
    return name.size() > prefix.size() + k_json_suffix.size() && name.starts_with(prefix) &&
           name.ends_with(k_json_suffix);
}

// The id between a store file's prefix and its ".json".
std::string store_id(const std::string& name, std::string_view prefix) {
    return name.substr(prefix.size(), name.size() - prefix.size() - k_json_suffix.size());
}

} // namespace

void scan_accept_intents(const Backend& backend) {
    auto folder = data_folder(backend);
    if (!folder)
        return;
    std::vector<std::string> intent_projects;
    std::vector<std::string> reviewed_projects;
    // A folder that cannot be read, or fails midway, ends the scan with what it found; the
    // backend is built all the same.
    auto reader = Folder::open(*folder);
    while (reader) {
        auto entry = reader->next();
        if (!entry || !*entry)
            break;
        std::string name = (*entry)->name;
        if (is_store_name(name, k_intent_prefix))
            intent_projects.push_back(store_id(name, k_intent_prefix));
        else if (is_store_name(name, k_review_prefix))
            reviewed_projects.push_back(store_id(name, k_review_prefix));
    }
    for (const auto& project_id : intent_projects)
        (void)finish_accept_intent(backend, project_id);
    for (const auto& project_id : reviewed_projects)
        (void)update_turn_review(backend, project_id);
}

Status update_turn_review(const Backend&, const std::string&) {
    return {};
}

// No in-place review is ever created; until stored reviews are read, there is nothing to settle,
// and the history is prepared by its own commands.
Status settle_previous_review(const Backend&, const std::string&) {
    return {};
}

Status ensure_history_for_turn(const Backend&, const std::string&) {
    return {};
}

void note_history_warning(const Backend& backend, const std::string& project_id,
                          const std::optional<std::string>& warning) {
    backend->events->emit(events::History{project_id, warning});
}

} // namespace quillora
