/*
 * Turns the bytes of a template description into a TemplateMetadata, or into a message naming the
 * first thing that does not fit. The text is parsed once into a value; an array is then read by
 * position and an object by key. An object's text is walked a second time for its keys, since the
 * parsed value can no longer show a duplicate. Both shapes end in read_field, which holds the type
 * rule of each field.
 */
#include "core/templates/template_metadata.hpp"

#include "platform/json/json_cursor.hpp"
#include "platform/json/json_store.hpp"

#include <array>
#include <set>

namespace quillora {

namespace {

// The order carries meaning: it gives the positions of the array form and the order in which an
// object's values are checked.
constexpr std::array<std::string_view, 5> k_fields = {"name", "description", "category", "tags",
                                                      "mainFile"};

// Scalars carry their JSON text into the message and containers only their kind: 3 becomes "number
// 3", while [3] becomes "sequence".
std::string type_name(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    case Json::value_t::string:
        return "string " + value.dump();
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "number " + value.dump();
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + type_name(value) + ", expected " + std::string(expected);
}

Result<std::optional<std::string>> optional_text(const Json& value) {
    if (value.is_null())
        return std::nullopt;
    if (!value.is_string())
        return failure(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::vector<std::string>> text_list(const Json& value) {
    if (!value.is_array())
        return failure(invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    for (const auto& item : value) {
        if (!item.is_string())
            return failure(invalid_type(item, "a string"));
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// `key` must be one of k_fields, since whatever is not one of the first four names lands in
// main_file.
Status read_field(TemplateMetadata& metadata, std::string_view key, const Json& value) {
    if (key == "name")
        metadata.name = TRY(optional_text(value));
    else if (key == "description")
        metadata.description = TRY(optional_text(value));
    else if (key == "category")
        metadata.category = TRY(optional_text(value));
    else if (key == "tags")
        metadata.tags = TRY(text_list(value));
    else
        metadata.main_file = TRY(optional_text(value));
    return {};
}

bool is_field(std::string_view key) {
    for (auto field : k_fields) {
        if (field == key)
            return true;
    }
    return false;
}

// The keys of the top-level object of `text`, which has been read whole as an object, in the
// order written, duplicates kept (the parsed value keeps only one of each). One linear pass.
std::vector<std::string> top_level_keys(std::string_view text) {
    std::vector<std::string> keys;
    JsonCursor in(text, k_json_max_nesting + 1);
    if (!in.begin_object(""))
        return keys;
    std::string key;
    for (;;) {
        auto more = in.next_key(key);
        if (!more || !*more)
            break;
        keys.push_back(key);
        if (!in.skip_value())
            break;
    }
    return keys;
}

} // namespace

Result<TemplateMetadata> parse_template_metadata(std::string_view bytes) {
    // Refused ahead of parse_json, so the outcome does not hang on how the parser treats a
    // byte-order mark.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return failure("expected value at line 1 column 1");
    auto value = TRY(parse_json(bytes));
    TemplateMetadata metadata;
    if (value.is_array()) {
        // No position may be left out: ["A", null, null, [], null] passes, but null in the fourth
        // place fails because tags must be a sequence.
        if (value.size() != k_fields.size())
            return failure("invalid length " + std::to_string(value.size()) +
                           ", expected struct Metadata with 5 elements");
        for (std::size_t i = 0; i < k_fields.size(); ++i)
            TRY(read_field(metadata, k_fields[i], value[i]));
        return metadata;
    }
    if (!value.is_object())
        return failure(invalid_type(value, "struct Metadata"));
    std::set<std::string> seen;
    // Keys are judged in written order before any value is: {"name": 3, "x": 1} fails for the
    // unknown "x", not for the number.
    for (const auto& key : top_level_keys(bytes)) {
        if (!is_field(key))
            return failure("unknown field `" + key +
                           "`, expected one of `name`, `description`, `category`, `tags`, "
                           "`mainFile`");
        if (!seen.insert(key).second)
            return failure("duplicate field `" + key + "`");
    }
    // An absent key leaves the member's default. With several wrong values, the one earliest in
    // k_fields is reported, wherever it stands in the text.
    for (auto field : k_fields) {
        auto found = value.find(std::string(field));
        if (found != value.end())
            TRY(read_field(metadata, field, *found));
    }
    return metadata;
}

} // namespace quillora
