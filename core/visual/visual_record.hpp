#pragma once

// The visual part of a pending review and its one coding: the pretty writer used inside review
// files, the reader of review text (object or six-element array), and the JSON-value forms used
// when a stored review is handled as a parsed document.

#include "core/visual/visual_review.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/pretty_writer.hpp"
#include "platform/json/record_fields.hpp"
#include "platform/result.hpp"

#include <optional>
#include <string>

namespace quillora {

// The six keys in field order, absent values as null; null for a review without a visual part.
void write_visual_review(PrettyJsonWriter& out, const std::optional<VisualReview>& visual);

// Reads the value at the cursor: null means none; an object (keys in any order, unknown keys
// skipped, a repeated field refused unless `repeated` keeps the last) or an array of exactly six
// values in field order. Messages carry the cursor's position: "missing field `state`",
// "duplicate field `main`", "invalid type: integer `5`, expected a string", "invalid type: ...,
// expected struct VisualReview", "invalid length 3, expected struct VisualReview with 6
// elements", "trailing characters" / "trailing comma" for a seventh element.
[[nodiscard]] Result<std::optional<VisualReview>> read_visual_review(JsonCursor& in,
                                                                     RepeatedKeys repeated);

// The record as a JSON object with all six keys (keys end up in byte order).
Json serialize_visual_review(const VisualReview& visual);

// Reads the "visual" value of a parsed document: null gives none; the same forms and messages as
// read_visual_review without a position, and an array longer than six fails with "invalid length
// <n>, expected fewer elements in array".
[[nodiscard]] Result<std::optional<VisualReview>> deserialize_visual_review(const Json& value);

} // namespace quillora
