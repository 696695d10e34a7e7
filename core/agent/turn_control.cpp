#include "core/agent/turn_control.hpp"

#include "core/agent/agent_connection.hpp"
#include "core/agent/sessions.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

using nlohmann::json;

namespace {

// The identity of the project's pending review while it records prompts, so that a steering text
// can join them; none without a readable review or when it records no prompts.
Result<std::optional<std::string>> prompted_review(const Backend& backend,
                                                   const std::string& project_id) {
    auto guard = TRY(lock_projects(backend));
    auto path = TRY(review_file_path(backend, project_id));
    auto review = load_stored_review_any(path);
    if (!review || review->history_prompts.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(review->history_id);
}

// Appends the steering text to the pending review's prompts when it is still the review seen
// before the agent took the text. A failed store becomes the project's history warning.
Status record_review_steering(const Backend& backend, const std::string& project_id,
                              const std::string& history_id, const std::string& text) {
    std::optional<std::string> warning;
    {
        auto guard = TRY(lock_projects(backend));
        auto path = TRY(review_file_path(backend, project_id));
        auto review = load_stored_review_any(path);
        if (!review || review->history_id != history_id)
            return {};
        review->history_prompts.push_back(text);
        if (auto stored = store_review(path, *review); !stored)
            warning = stored.error();
    }
    if (warning)
        note_history_warning(backend, project_id, warning);
    return {};
}

// Whether the root's text may end at `at`: the end of the text, a path separator, white space or
// a quotation mark follows. Elsewhere the text goes on as a longer name ("<root>2/a.tex").
bool ends_path_at(std::string_view text, std::size_t at) {
    if (at == text.size())
        return true;
    const char next = text[at];
    if (next == '/' || next == '\\' || next == '"' || next == '\'' || next == '`' || next == ' ' ||
        next == '\t' || next == '\n' || next == '\r' || next == '\v' || next == '\f')
        return true;
    // Typographic quotation marks and the no-break space, as UTF-8.
    for (std::string_view mark :
         {"\u2018", "\u2019", "\u201C", "\u201D", "\u00AB", "\u00BB", "\u00A0"})
        if (text.substr(at).starts_with(mark))
            return true;
    return false;
}

} // namespace

std::string replace_project_root(const std::string& text, const std::string& root) {
    if (root.empty())
        return text;
    std::string out;
    std::size_t at = 0;
    for (auto found = text.find(root); found != std::string::npos;) {
        if (!ends_path_at(text, found + root.size())) {
            found = text.find(root, found + 1);
            continue;
        }
        out.append(text, at, found - at);
        out.push_back('.');
        at = found + root.size();
        found = text.find(root, at);
    }
    out.append(text, at);
    return out;
}

Result<AgentReply> codex_control(const Backend& backend, const std::string& project_id,
                                 const std::string& thread_id, const std::string& turn_id,
                                 const std::optional<std::string>& prompt) {
    auto operation = TRY(begin_project_operation(backend, project_id));
    auto sessions = TRY(load_sessions(backend));
    bool listed = false;
    for (const auto& session : sessions)
        listed = listed || (session.project_id == project_id && session.id == thread_id);
    if (!listed)
        return failure("Unknown session");
    auto client = TRY(start_app_server(backend));

    if (!prompt) {
        TRY(mark_proposals_cancelled(backend, project_id, thread_id));
        return agent_request(*client, "turn/interrupt",
                             json{{"threadId", thread_id}, {"turnId", turn_id}});
    }

    auto project = TRY(find_project(backend, project_id));
    auto text = replace_project_root(*prompt, lossy_path_text(project.root));
    auto review = TRY(prompted_review(backend, project_id));
    auto result =
        TRY(agent_request(*client, "turn/steer",
                          json{{"threadId", thread_id},
                               {"expectedTurnId", turn_id},
                               {"input", json::array({{{"type", "text"}, {"text", text}}})}}));
    TRY(record_steer_prompt(backend, project_id, thread_id, text));
    if (review)
        TRY(record_review_steering(backend, project_id, *review, text));
    return result;
}

} // namespace quillora
