#include "core/review/history_acceptance.hpp"

#include "core/backend/state_store.hpp"
#include "core/history/history_state.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/registry.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/review_file.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/hash.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillora {

namespace {

namespace fs = std::filesystem;

Result<FileMap> parse_file_map(const Json& value, const char* key) {
    if (!value.is_object())
        return failure(fmt::format("invalid type for `{}`: expected an object", key));
    FileMap files;
    for (const auto& [path, content] : value.items()) {
        if (!content.is_array())
            return failure(fmt::format("invalid type in `{}`: expected an array of bytes", key));
        Bytes bytes;
        bytes.reserve(content.size());
        for (const auto& item : content) {
            if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255)
                return failure(fmt::format("invalid value in `{}`: expected a byte", key));
            bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
        }
        files.emplace(path, std::move(bytes));
    }
    return files;
}

void append_length(std::string& out, std::uint64_t length) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((length >> (8 * i)) & 0xFF);
}

void append_field(std::string& out, std::string_view bytes) {
    append_length(out, bytes.size());
    out.append(bytes);
}

void append_map(std::string& out, const FileMap& files) {
    append_length(out, files.size());
    for (const auto& [path, bytes] : files) {
        append_field(out, path);
        append_field(out,
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
}

// Announces the outcome of a history step for the project and stores a failure as its warning.
void note_history_warning(const Backend& backend, const std::string& project_id,
                          const std::optional<std::string>& warning) {
    if (warning) {
        if (auto project = find_project(backend, project_id))
            set_history_warning(project->root, *warning);
    }
    if (backend->events)
        backend->events->emit(events::History{project_id, warning});
}

struct Intent {
    HistoryReview review;
    std::vector<std::string> paths;
    bool implicit = false;
};

Result<std::optional<Intent>> read_intent(const Backend& backend, const std::string& project_id) {
    auto path = TRY(accept_intent_path(backend, project_id));
    std::error_code error;
    (void)fs::symlink_status(path, error);
    if (error)
        return std::optional<Intent>{};
    auto text = TRY(read_file_text(path));
    auto value = TRY(parse_json(text));
    if (!value.is_object())
        return failure("invalid type: expected an acceptance intent object");
    for (const char* key : {"review", "paths", "implicit"})
        if (!value.contains(key))
            return failure(fmt::format("missing field `{}`", key));
    Intent intent;
    intent.review = TRY(parse_plain_review(value["review"]));
    if (!value["paths"].is_array())
        return failure("invalid type for `paths`: expected an array");
    for (const auto& item : value["paths"]) {
        if (!item.is_string())
            return failure("invalid type for `paths`: expected strings");
        intent.paths.push_back(item.get<std::string>());
    }
    if (!value["implicit"].is_boolean())
        return failure("invalid type for `implicit`: expected a boolean");
    intent.implicit = value["implicit"].get<bool>();
    return std::optional<Intent>(std::move(intent));
}

} // namespace

Result<HistoryReview> parse_plain_review(const Json& value) {
    if (!value.is_object())
        return failure("invalid type for a review: expected an object");
    HistoryReview review;
    for (const char* key : {"projectId", "historyPrompts", "before", "after"})
        if (!value.contains(key))
            return failure(fmt::format("missing field `{}`", key));
    if (!value["projectId"].is_string())
        return failure("invalid type for `projectId`: expected a string");
    review.project_id = value["projectId"].get<std::string>();
    if (auto it = value.find("historyId"); it != value.end() && it->is_string())
        review.history_id = it->get<std::string>();
    if (!value["historyPrompts"].is_array())
        return failure("invalid type for `historyPrompts`: expected an array");
    for (const auto& prompt : value["historyPrompts"]) {
        if (!prompt.is_string())
            return failure("invalid type for `historyPrompts`: expected strings");
        review.history_prompts.push_back(prompt.get<std::string>());
    }
    review.before = TRY(parse_file_map(value["before"], "before"));
    review.after = TRY(parse_file_map(value["after"], "after"));
    if (auto it = value.find("previous"); it != value.end() && !it->is_null())
        review.previous = std::make_shared<HistoryReview>(TRY(parse_plain_review(*it)));
    return review;
}

std::string review_revision(const HistoryReview& review, const std::vector<std::string>& extra) {
    std::string bytes;
    append_field(bytes, review.project_id);
    append_field(bytes, review.history_id);
    append_map(bytes, review.before);
    append_map(bytes, review.after);
    for (const auto& text : extra)
        append_field(bytes, text);
    return sha1_hex(bytes);
}

Result<fs::path> accept_intent_path(const Backend& backend, const std::string& project_id) {
    auto folder = TRY(data_folder(backend));
    return folder / ("history-accept-" + project_id + ".json");
}

Status record_accepted_review(const Backend& backend, const std::string& project_id,
                              const HistoryReview& review, const std::vector<std::string>& paths) {
    auto project = TRY(find_project(backend, project_id));
    FilePatch changes;
    for (const auto& path : paths) {
        auto after = review.after.find(path);
        changes[path] =
            after == review.after.end() ? std::nullopt : std::optional<Bytes>(after->second);
    }
    auto id = review_revision(review, paths);
    TRY(record_accepted_in_history(project.root, id, std::move(changes), review.history_prompts,
                                   std::nullopt));
    return {};
}

Status finish_accept_intent(const Backend& backend, const std::string& project_id) {
    auto path = TRY(accept_intent_path(backend, project_id));
    std::optional<Intent> intent = TRY(read_intent(backend, project_id));
    if (!intent)
        return {};
    auto recorded = record_accepted_review(backend, project_id, intent->review, intent->paths);
    note_history_warning(backend, project_id,
                         recorded ? std::nullopt : std::optional<std::string>(recorded.error()));
    bool done = recorded.has_value();
    if (!done) {
        // The history holds the accepted files only when this acceptance itself was captured;
        // other pending work does not stand in for it (the failure may have come before the
        // capture).
        if (auto project = find_project(backend, project_id)) {
            auto id = review_revision(intent->review, intent->paths);
            auto state = load_history_state(project->root);
            done = state && (std::any_of(state->pending.begin(), state->pending.end(),
                                         [&](const Operation& held) { return held.id == id; }) ||
                             std::find(state->completed.begin(), state->completed.end(), id) !=
                                 state->completed.end());
        }
    }
    if (!done)
        return {};
    std::error_code error;
    if (!fs::remove(path, error) && error)
        return failure(os_error_text(error));
    return {};
}

Status complete_accept_intents(const Backend& backend, const std::string& project_id) {
    std::optional<Intent> intent = TRY(read_intent(backend, project_id));
    if (!intent || !intent->implicit)
        return {};
    return finish_accept_intent(backend, project_id);
}

Result<FileMap> collect_review_for_history(const Backend& backend, const std::string& project_id) {
    auto project = TRY(find_project(backend, project_id));
    auto files = load_history_worktree(project.root);
    if (!files)
        files = TRY(history_scan_project(project.root));
    auto review_path = TRY(review_file_path(backend, project_id));
    std::error_code error;
    (void)fs::symlink_status(review_path, error);
    if (error)
        return std::move(*files);
    auto text = TRY(read_file_text(review_path));
    auto value = TRY(parse_json(text));
    // Reviews stored with blob identifiers are read by the review store; only the inline form
    // carries the contents here.
    if (value.is_object() && value.contains("formatVersion"))
        return std::move(*files);
    auto review = TRY(parse_plain_review(value));
    const HistoryReview& base = review.previous ? *review.previous : review;
    for (const auto* side : {&base.before, &base.after}) {
        for (const auto& [path, bytes] : *side) {
            auto before = base.before.find(path);
            if (before != base.before.end())
                (*files)[path] = before->second;
            else
                files->erase(path);
        }
    }
    return std::move(*files);
}

} // namespace quillora
