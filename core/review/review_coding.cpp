#include "core/review/review_coding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quillora {

StoredReview::~StoredReview() {
    auto next = std::move(previous);
    while (next)
        next = std::move(next->previous);
}

namespace {

// The known keys seen in one object, for the repeated-key and missing-key rules.
class SeenKeys {
  public:
    SeenKeys(JsonCursor& in, RepeatedKeys repeated) : m_in(in), m_repeated(repeated) {}

    [[nodiscard]] Status note(const std::string& key) {
        if (std::find(m_seen.begin(), m_seen.end(), key) != m_seen.end()) {
            if (m_repeated == RepeatedKeys::Refuse)
                return failure(m_in.failure_here(fmt::format("duplicate field `{}`", key)));
            return {};
        }
        m_seen.push_back(key);
        return {};
    }
    bool has(std::string_view key) const {
        return std::find(m_seen.begin(), m_seen.end(), key) != m_seen.end();
    }
    [[nodiscard]] Status require(std::initializer_list<std::string_view> keys) const {
        for (auto key : keys)
            if (!has(key))
                return failure(m_in.failure_here(fmt::format("missing field `{}`", key)));
        return {};
    }

  private:
    JsonCursor& m_in;
    RepeatedKeys m_repeated;
    std::vector<std::string> m_seen;
};

Result<std::vector<std::string>> read_texts(JsonCursor& in) {
    TRY(in.begin_array("a sequence"));
    std::vector<std::string> texts;
    while (TRY(in.next_element()))
        texts.push_back(TRY(in.string_value("a string")));
    return texts;
}

Result<std::optional<std::string>> read_optional_text(JsonCursor& in) {
    if (in.null_value())
        return std::optional<std::string>{};
    return std::optional<std::string>(TRY(in.string_value("a string")));
}

Result<FileMap> read_byte_map(JsonCursor& in) {
    TRY(in.begin_object("a map"));
    FileMap files;
    std::string path;
    while (TRY(in.next_key(path)))
        files[path] = TRY(in.byte_list("a sequence of bytes"));
    return files;
}

Result<std::map<std::string, std::string>> read_id_map(JsonCursor& in) {
    TRY(in.begin_object("a map"));
    std::map<std::string, std::string> ids;
    std::string path;
    while (TRY(in.next_key(path)))
        ids[path] = TRY(in.string_value("a string"));
    return ids;
}

void write_texts(PrettyJsonWriter& out, const std::vector<std::string>& texts) {
    out.begin_array();
    for (const auto& text : texts)
        out.string(text);
    out.end_array();
}

void write_optional_text(PrettyJsonWriter& out, const std::optional<std::string>& text) {
    if (text)
        out.string(*text);
    else
        out.null();
}

} // namespace

void write_visual_review(PrettyJsonWriter& out, const std::optional<VisualReview>& visual) {
    if (!visual) {
        out.null();
        return;
    }
    out.begin_object();
    out.key("generation");
    out.string(visual->generation);
    out.key("main");
    out.string(visual->main);
    out.key("state");
    out.string(visual->state);
    out.key("before");
    write_optional_text(out, visual->before);
    out.key("after");
    write_optional_text(out, visual->after);
    out.key("error");
    write_optional_text(out, visual->error);
    out.end_object();
}

void write_review(PrettyJsonWriter& out, const Review& review) {
    out.begin_object();
    out.key("projectId");
    out.string(review.project_id);
    out.key("active");
    out.boolean(review.active);
    out.key("historyPrompts");
    write_texts(out, review.history_prompts);
    out.key("historyId");
    out.string(review.history_id);
    out.key("visual");
    write_visual_review(out, review.visual);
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
    out.key("projectId");
    out.string(review.project_id);
    out.key("active");
    out.boolean(review.active);
    out.key("historyPrompts");
    write_texts(out, review.history_prompts);
    out.key("historyId");
    out.string(review.history_id);
    out.key("visual");
    write_visual_review(out, review.visual);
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
    if (review_chain_length(intent.review) > k_max_review_chain)
        return failure(k_review_chain_too_deep);
    PrettyJsonWriter out;
    out.begin_object();
    out.key("review");
    write_review(out, intent.review);
    out.key("paths");
    write_texts(out, intent.paths);
    out.key("implicit");
    out.boolean(intent.implicit);
    out.end_object();
    return out.take();
}

Result<std::optional<VisualReview>> read_visual_review(JsonCursor& in, RepeatedKeys repeated) {
    if (in.null_value())
        return std::optional<VisualReview>{};
    TRY(in.begin_object("struct VisualReview"));
    VisualReview visual;
    SeenKeys seen(in, repeated);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "generation" || key == "main" || key == "state") {
            TRY(seen.note(key));
            auto text = TRY(in.string_value("a string"));
            (key == "generation" ? visual.generation
             : key == "main"     ? visual.main
                                 : visual.state) = std::move(text);
        } else if (key == "before" || key == "after" || key == "error") {
            TRY(seen.note(key));
            auto text = TRY(read_optional_text(in));
            (key == "before"  ? visual.before
             : key == "after" ? visual.after
                              : visual.error) = std::move(text);
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"generation", "main", "state"}));
    return std::optional<VisualReview>(std::move(visual));
}

Result<Review> read_review(JsonCursor& in, RepeatedKeys repeated, std::size_t level) {
    if (level >= k_max_review_chain)
        return failure(k_review_chain_too_deep);
    TRY(in.begin_object("struct Review"));
    Review review;
    SeenKeys seen(in, repeated);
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
            review.history_prompts = TRY(read_texts(in));
        } else if (key == "historyId") {
            TRY(seen.note(key));
            review.history_id = TRY(in.string_value("a string"));
        } else if (key == "visual") {
            TRY(seen.note(key));
            review.visual = TRY(read_visual_review(in, repeated));
        } else if (key == "before") {
            TRY(seen.note(key));
            review.before = TRY(read_byte_map(in));
        } else if (key == "after") {
            TRY(seen.note(key));
            review.after = TRY(read_byte_map(in));
        } else if (key == "previous") {
            TRY(seen.note(key));
            if (in.null_value())
                review.previous.reset();
            else
                review.previous =
                    std::make_unique<Review>(TRY(read_review(in, repeated, level + 1)));
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"projectId", "active", "before", "after"}));
    return review;
}

Result<StoredReview> read_stored_review(JsonCursor& in, std::size_t level) {
    if (level >= k_max_review_chain)
        return failure(k_review_chain_too_deep);
    TRY(in.begin_object("struct StoredReview"));
    StoredReview review;
    SeenKeys seen(in, RepeatedKeys::KeepLast);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "formatVersion") {
            TRY(seen.note(key));
            review.format_version = TRY(in.unsigned_value("u8", 255));
        } else if (key == "projectId") {
            TRY(seen.note(key));
            review.project_id = TRY(in.string_value("a string"));
        } else if (key == "active") {
            TRY(seen.note(key));
            review.active = TRY(in.boolean_value("a boolean"));
        } else if (key == "historyPrompts") {
            TRY(seen.note(key));
            review.history_prompts = TRY(read_texts(in));
        } else if (key == "historyId") {
            TRY(seen.note(key));
            review.history_id = TRY(in.string_value("a string"));
        } else if (key == "visual") {
            TRY(seen.note(key));
            review.visual = TRY(read_visual_review(in, RepeatedKeys::KeepLast));
        } else if (key == "before") {
            TRY(seen.note(key));
            review.before = TRY(read_id_map(in));
        } else if (key == "after") {
            TRY(seen.note(key));
            review.after = TRY(read_id_map(in));
        } else if (key == "previous") {
            TRY(seen.note(key));
            if (in.null_value())
                review.previous.reset();
            else
                review.previous =
                    std::make_unique<StoredReview>(TRY(read_stored_review(in, level + 1)));
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"formatVersion", "projectId", "active", "before", "after"}));
    return review;
}

Result<AcceptanceIntent> deserialize_acceptance_intent(std::string_view text) {
    JsonCursor in(text);
    TRY(in.begin_object("struct AcceptanceIntent"));
    AcceptanceIntent intent;
    SeenKeys seen(in, RepeatedKeys::Refuse);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "review") {
            TRY(seen.note(key));
            intent.review = TRY(read_review(in, RepeatedKeys::Refuse));
        } else if (key == "paths") {
            TRY(seen.note(key));
            intent.paths = TRY(read_texts(in));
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
