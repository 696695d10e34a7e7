/*
 * Turns the visual part of a review into JSON and back in two ways: as a stream, through a writer
 * and a cursor, and as parsed JSON values. Both readers take null, an object or a six-element
 * array, and both find their fields through one table whose order is also the array order. The
 * stream reader can report positions and repeated keys; a parsed value has lost both, so its
 * reader tracks only which fields were present.
 */
#include "core/visual/visual_record.hpp"

#include "platform/json/json_kind.hpp"

#include <array>
#include <fmt/format.h>
#include <string_view>

namespace quillora {

namespace {

// A field's index here is used throughout: the two accessors, the array forms and the `seen` flags
// of deserialize_visual_review all rely on this order and size. The first k_required entries are
// the mandatory ones, so index 2 ("state") must be a string while index 3 ("before") may be null.
constexpr std::array<std::string_view, 6> k_fields = {"generation", "main",  "state",
                                                      "before",     "after", "error"};
constexpr std::size_t k_required = 3;

std::string too_short(std::size_t count) {
    return fmt::format("invalid length {}, expected struct VisualReview with 6 elements", count);
}

// The field at `index` of the record.
std::string* required_field(VisualReview& visual, std::size_t index) {
    return index == 0 ? &visual.generation : index == 1 ? &visual.main : &visual.state;
}
// Takes only indexes 3 to 5; any other would fall through to `error`, as required_field falls
// through to `state`.
std::optional<std::string>* optional_field(VisualReview& visual, std::size_t index) {
    return index == 3 ? &visual.before : index == 4 ? &visual.after : &visual.error;
}

// An unknown key gives k_fields.size(), which callers must test before they use the result as an
// index.
std::size_t field_index(std::string_view key) {
    for (std::size_t i = 0; i < k_fields.size(); ++i)
        if (k_fields[i] == key)
            return i;
    return k_fields.size();
}

Status read_field(JsonCursor& in, VisualReview& visual, std::size_t index) {
    if (index < k_required)
        *required_field(visual, index) = TRY(in.string_value("a string"));
    else
        *optional_field(visual, index) = TRY(read_optional_text(in));
    return {};
}

Result<VisualReview> read_array_form(JsonCursor& in) {
    TRY(in.begin_array("struct VisualReview"));
    VisualReview visual;
    for (std::size_t index = 0; index < k_fields.size(); ++index) {
        // `index` equals the number of elements already read, so an array of two strings fails
        // here with "invalid length 2".
        if (!TRY(in.next_element()))
            return failure(in.failure_here(too_short(index)));
        TRY(read_field(in, visual, index));
    }
    if (TRY(in.next_element())) {
        auto next = in.peek();
        // Something follows the sixth element. If a value begins here it is a seventh element; if
        // none does, only the comma is too much.
        bool value = next != JsonCursor::Kind::Invalid && next != JsonCursor::Kind::End;
        return failure(in.failure_here(value ? "trailing characters" : "trailing comma"));
    }
    return visual;
}

std::string value_type_failure(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind_text(value), expected);
}

Status set_from_value(VisualReview& visual, std::size_t index, const Json& value) {
    if (index < k_required) {
        if (!value.is_string())
            return failure(value_type_failure(value, "a string"));
        *required_field(visual, index) = value.get<std::string>();
        return {};
    }
    // For an optional field null ends like a missing key, as an empty optional. For a required
    // field it has already failed above, since null is not a string.
    if (value.is_null()) {
        optional_field(visual, index)->reset();
        return {};
    }
    if (!value.is_string())
        return failure(value_type_failure(value, "a string"));
    *optional_field(visual, index) = value.get<std::string>();
    return {};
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

Result<std::optional<VisualReview>> read_visual_review(JsonCursor& in, RepeatedKeys repeated) {
    if (in.null_value())
        return std::optional<VisualReview>{};
    if (in.peek() == JsonCursor::Kind::Array)
        return std::optional<VisualReview>(TRY(read_array_form(in)));
    TRY(in.begin_object("struct VisualReview"));
    VisualReview visual;
    RecordKeys seen(in, repeated);
    std::string key;
    while (TRY(in.next_key(key))) {
        auto index = field_index(key);
        if (index == k_fields.size()) {
            TRY(in.skip_value());
            continue;
        }
        // Noted before the value is read, so a refused repeat fails without overwriting what the
        // first occurrence stored.
        TRY(seen.note(key));
        TRY(read_field(in, visual, index));
    }
    // Can only be checked once the object has ended, because keys come in any order. The optional
    // fields may be missing and then stay empty.
    TRY(seen.require({"generation", "main", "state"}));
    return std::optional<VisualReview>(std::move(visual));
}

Json serialize_visual_review(const VisualReview& visual) {
    auto optional = [](const std::optional<std::string>& text) {
        return text ? Json(*text) : Json(nullptr);
    };
    Json value = Json::object();
    value["generation"] = visual.generation;
    value["main"] = visual.main;
    value["state"] = visual.state;
    value["before"] = optional(visual.before);
    value["after"] = optional(visual.after);
    value["error"] = optional(visual.error);
    return value;
}

Result<std::optional<VisualReview>> deserialize_visual_review(const Json& value) {
    if (value.is_null())
        return std::optional<VisualReview>{};
    VisualReview visual;
    if (value.is_array()) {
        for (std::size_t index = 0; index < k_fields.size(); ++index) {
            // Tested before value[index], so no element past the end is touched. A wrong type in
            // an earlier element is reported first: [5] fails for its type, not for its length of
            // 1.
            if (index == value.size())
                return failure(too_short(index));
            TRY(set_from_value(visual, index, value[index]));
        }
        if (value.size() > k_fields.size())
            return failure(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        return std::optional<VisualReview>(std::move(visual));
    }
    if (!value.is_object())
        return failure(value_type_failure(value, "struct VisualReview"));
    // A parsed object holds each key once, in byte order; the text's order is gone.
    std::array<bool, 6> seen{};
    // Byte order also decides which failure is reported: with both "after" and "main" of a wrong
    // type, "after" is the one named.
    for (const auto& [key, member] : value.items()) {
        auto index = field_index(key);
        if (index == k_fields.size())
            continue;
        seen[index] = true;
        TRY(set_from_value(visual, index, member));
    }
    // Runs after all members are set, so a wrong type is reported before a missing field; of
    // several missing fields the first in table order is named.
    for (std::size_t index = 0; index < k_required; ++index)
        if (!seen[index])
            return failure(fmt::format("missing field `{}`", k_fields[index]));
    return std::optional<VisualReview>(std::move(visual));
}

} // namespace quillora
