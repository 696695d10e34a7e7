#pragma once

#include "core/review/review.hpp"
#include "core/visual/visual_record.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/pretty_writer.hpp"
#include "platform/json/record_fields.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// A review as its file stores it: each content named by its blob id. Every level of the chain
// carries its own format version.
struct StoredReview {
    std::uint64_t format_version = 1;
    std::string project_id;
    bool active = false;
    std::vector<std::string> history_prompts;
    std::string history_id;
    std::optional<VisualReview> visual;
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    std::unique_ptr<StoredReview> previous;

    StoredReview() = default;
    StoredReview(StoredReview&&) noexcept = default;
    StoredReview& operator=(StoredReview&&) noexcept = default;
    ~StoredReview();
};

// The record of an acceptance on its way into the document history.
struct AcceptanceIntent {
    Review review; // contents inline
    std::vector<std::string> paths;
    bool implicit = false;
};

// The members a review and a stored review share, in record order up to "visual".
template <class Level> void write_review_head(PrettyJsonWriter& out, const Level& review) {
    out.key("projectId");
    out.string(review.project_id);
    out.key("active");
    out.boolean(review.active);
    out.key("historyPrompts");
    write_text_list(out, review.history_prompts);
    out.key("historyId");
    out.string(review.history_id);
    out.key("visual");
    write_visual_review(out, review.visual);
}

// Writers: members in record order. A review's `previous` is left out when there is none; a stored
// review writes null for it; a missing visual part is null in both.
void write_review(PrettyJsonWriter& out, const Review& review);
void write_stored_review(PrettyJsonWriter& out, const StoredReview& review);
[[nodiscard]] Result<std::string> serialize_acceptance_intent(const AcceptanceIntent& intent);

// Readers: the value at the cursor. Review files keep the later value of a repeated key;
// acceptance intents refuse the record. Unknown keys are skipped; a missing required key gives
// "missing field `<key>`", a repeated one (Refuse) "duplicate field `<key>`", a value of another
// kind "invalid type: <found>, expected <what>"; a chain longer than k_max_review_chain gives
// k_review_chain_too_deep. `level` counts the reviews above this one.
[[nodiscard]] Result<Review> read_review(JsonCursor& in, RepeatedKeys repeated,
                                         std::size_t level = 0);
[[nodiscard]] Result<StoredReview> read_stored_review(JsonCursor& in, std::size_t level = 0);

// Decodes an acceptance intent file: one JSON object and nothing after it; repeated keys refused
// at every depth of the record (repeated paths of a content map keep the later content).
[[nodiscard]] Result<AcceptanceIntent> deserialize_acceptance_intent(std::string_view text);

} // namespace quillora
