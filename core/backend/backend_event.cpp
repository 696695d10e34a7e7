/*
 * Gives a BackendEvent its name and JSON payload from the alternative it holds; neither function
 * changes the event.
 */
#include "core/backend/backend_event.hpp"

namespace quillora {

namespace {
// Merges the lambdas into one overload set, so std::visit picks by the held type; the using
// declaration keeps the inherited calls from being ambiguous.
template <class... F> struct Overloaded : F... { using F::operator()...; };
} // namespace

nlohmann::json event_payload(const BackendEvent& event) {
    return std::visit(
        Overloaded{
            [](const events::Codex& codex) { return codex.value; },
            [](const events::History& history) {
                nlohmann::json payload = nlohmann::json::object();
                payload["projectId"] = history.project_id;
                // The key stays in the payload without a warning and then holds null.
                payload["warning"] = history.warning ? nlohmann::json(*history.warning) : nullptr;
                return payload;
            },
            [](const events::Review& review) {
                return nlohmann::json{{"projectId", review.project_id}};
            },
            [](const events::SkillsLog& log) { return nlohmann::json(log.line); },
            [](const events::UvOutput& output) { return nlohmann::json(output.line); },
            [](const events::UvComplete& complete) { return nlohmann::json(complete.success); },
        },
        event);
}

std::string_view event_name(const BackendEvent& event) {
    static constexpr std::string_view k_names[] = {
        "codex-event",        "project-history",   "project-review",
        "skills-install-log", "uv-install-output", "uv-install-complete",
    };
    // The table follows the order of the variant's alternatives: History has index 1 and gives
    // "project-history". Change both together.
    return k_names[event.index()];
}

} // namespace quillora
