/*
 * Turns reviews and acceptance intents into JSON text and back. One template reads both the inline
 * and the blob-naming form of a review, calling itself once for each "previous", while each form
 * has its own recursive writer. The intent functions wrap the inline form together with its paths
 * and flag. The first failure ends the whole decode through TRY, so a caller gets a full record or
 * an error.
 */
#include "core/review/review_coding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quillora {

// Takes the chain apart in a loop, where nested unique_ptr destruction would recurse once per
// level and could exhaust the stack on a long chain. The move empties `next->previous` before the
// old level is deleted, so that level's own destructor finds nothing left to walk.
StoredReview::~StoredReview() {
    auto next = std::move(previous);
    while (next)
        next = std::move(next->previous);
}

namespace {

// Reads one level of either review form; the two differ in their content maps, the version
// key and the nested level.
template <class Level>
Result<Level> read_review_level(JsonCursor& in, RepeatedKeys repeated, std::size_t level) {
    constexpr bool stored = std::is_same_v<Level, StoredReview>;
    // Levels count from 0, so a chain of exactly k_max_review_chain reviews passes, its deepest at
    // k_max_review_chain - 1. Testing before the object is opened bounds the recursion whatever
    // the input nests.
    if (level >= k_max_review_chain)
        return failure(k_review_chain_too_deep);
    TRY(in.begin_object(stored ? "struct StoredReview" : "struct Review"));
    Level review;
    RecordKeys seen(in, repeated);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "projectId") {
            TRY(seen.note(key));
            review.project_id = TRY(in.string_value("a string"));
        } else if (key == "active") {
            TRY(seen.note(key));
            review.active = TRY(in.boolean_value("a boolean"));
        } else if (key == "historyPrompts") {
            TRY(seen.note(key));
            review.history_prompts = TRY(read_text_list(in));
        } else if (key == "historyId") {
            TRY(seen.note(key));
            review.history_id = TRY(in.string_value("a string"));
        } else if (key == "visual") {
            TRY(seen.note(key));
            review.visual = TRY(read_visual_review(in, repeated));
        } else if (key == "before" || key == "after") {
            TRY(seen.note(key));
            auto& side = key == "before" ? review.before : review.after;
            // The two forms hold different map types, so the branch must be settled at compile
            // time: the other assignment would not compile.
            if constexpr (stored)
                side = TRY(read_text_map(in));
            else
                side = TRY(read_byte_map(in));
        } else if (key == "previous") {
            TRY(seen.note(key));
            // An explicit null and a missing key both end the chain, which accepts the output of
            // both writers.
            if (in.null_value())
                review.previous.reset();
            else
                review.previous =
                    std::make_unique<Level>(TRY(read_review_level<Level>(in, repeated, level + 1)));
        } else if (stored && key == "formatVersion") {
            TRY(seen.note(key));
            // Only StoredReview has this member. In the inline form the key falls through to the
            // last branch and is skipped like an unknown one. Only the range is checked here, not
            // whether the version is supported.
            if constexpr (stored)
                review.format_version = TRY(in.unsigned_value("u8", 255));
        } else {
            TRY(in.skip_value());
        }
    }
    // The keys not listed, such as "historyId", "visual" and "previous", may be missing and then
    // keep their defaults.
    if constexpr (stored)
        TRY(seen.require({"formatVersion", "projectId", "active", "before", "after"}));
    else
        TRY(seen.require({"projectId", "active", "before", "after"}));
    return review;
}

} // namespace

void write_review(PrettyJsonWriter& out, const Review& review) {
    out.begin_object();
    write_review_head(out, review);
    for (const auto* side : {&review.before, &review.after}) {
        out.key(side == &review.before ? "before" : "after");
        out.begin_object();
        for (const auto& [path, bytes] : *side) {
            out.key(path);
            out.byte_list(bytes);
        }
        out.end_object();
    }
    if (review.previous) {
        out.key("previous");
        write_review(out, *review.previous);
    }
    out.end_object();
}

void write_stored_review(PrettyJsonWriter& out, const StoredReview& review) {
    out.begin_object();
    out.key("formatVersion");
    out.number(review.format_version);
    write_review_head(out, review);
    for (const auto* side : {&review.before, &review.after}) {
        out.key(side == &review.before ? "before" : "after");
        out.begin_object();
        for (const auto& [path, id] : *side) {
            out.key(path);
            out.string(id);
        }
        out.end_object();
    }
    out.key("previous");
    if (review.previous)
        write_stored_review(out, *review.previous);
    else
        out.null();
    out.end_object();
}

Result<std::string> serialize_acceptance_intent(const AcceptanceIntent& intent) {
    // Refused before any text is written: write_review recurses once per level, and read_review
    // applies the same limit when the intent is read back.
    if (review_chain_length(intent.review) > k_max_review_chain)
        return failure(k_review_chain_too_deep);
    PrettyJsonWriter out;
    out.begin_object();
    out.key("review");
    write_review(out, intent.review);
    out.key("paths");
    write_text_list(out, intent.paths);
    out.key("implicit");
    out.boolean(intent.implicit);
    out.end_object();
    return out.take();
}

Result<Review> read_review(JsonCursor& in, RepeatedKeys repeated, std::size_t level) {
    return read_review_level<Review>(in, repeated, level);
}

Result<StoredReview> read_stored_review(JsonCursor& in, std::size_t level) {
    return read_review_level<StoredReview>(in, RepeatedKeys::KeepLast, level);
}

Result<AcceptanceIntent> deserialize_acceptance_intent(std::string_view text) {
    JsonCursor in(text);
    TRY(in.begin_object("struct AcceptanceIntent"));
    AcceptanceIntent intent;
    RecordKeys seen(in, RepeatedKeys::Refuse);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "review") {
            TRY(seen.note(key));
            // Refuse is handed down through each nested "previous", and the level starts at its
            // default of 0.
            intent.review = TRY(read_review(in, RepeatedKeys::Refuse));
        } else if (key == "paths") {
            TRY(seen.note(key));
            intent.paths = TRY(read_text_list(in));
        } else if (key == "implicit") {
            TRY(seen.note(key));
            intent.implicit = TRY(in.boolean_value("a boolean"));
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"review", "paths", "implicit"}));
    TRY(in.finish());
    return intent;
}

} // namespace quillora
