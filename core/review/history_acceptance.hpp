#pragma once

#include "core/backend/backend.hpp"
#include "core/history/repo_access.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// The parts of a review that the history needs, read from its plain JSON form (contents inline as
// byte arrays), with the earlier review it continues.
struct HistoryReview {
    std::string project_id;
    std::string history_id;
    std::vector<std::string> history_prompts;
    FileMap before;
    FileMap after;
    std::shared_ptr<HistoryReview> previous;
};

// Reads a review in its plain JSON form; fails with the reader's message.
[[nodiscard]] Result<HistoryReview> parse_plain_review(const Json& value);

// 40 hex digits fingerprinting the review's project, identity and contents, with `extra` texts.
std::string review_revision(const HistoryReview& review, const std::vector<std::string>& extra);

// "history-accept-<projectId>.json" in the data folder.
[[nodiscard]] Result<std::filesystem::path> accept_intent_path(const Backend& backend,
                                                               const std::string& project_id);

// Records the accepted paths of `review` as one history operation (id: the review revision with
// the paths as extra texts). Takes the project's history lock.
[[nodiscard]] Status record_accepted_review(const Backend& backend, const std::string& project_id,
                                            const HistoryReview& review,
                                            const std::vector<std::string>& paths);

// Records the project's intent file in the history, announces the outcome with
// "project-history", and deletes the file once the history holds it (recorded, or pending).
[[nodiscard]] Status finish_accept_intent(const Backend& backend, const std::string& project_id);

// The project's files as the history last recorded them (or a plain scan when the history cannot
// read them), with the files of a pending review put back to their state before the review.
// The caller holds the projects lock.
[[nodiscard]] Result<FileMap> collect_review_for_history(const Backend& backend,
                                                         const std::string& project_id);

} // namespace quillora
