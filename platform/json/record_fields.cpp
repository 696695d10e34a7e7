/*
 * Reads and writes the field shapes that stored records share, and keeps track of the keys met in
 * one JSON object. A decoder reports a key to `note` as it meets it; `require` searches the list
 * that `note` filled, so it has to come after the object's last key. The readers pull from the
 * cursor and stop at the first failure, giving up what they had gathered.
 */
#include "platform/json/record_fields.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillora {

std::string RecordKeys::message(std::string_view what, std::string_view key) const {
    if (m_record.empty())
        return m_in.failure_here(fmt::format("{} field `{}`", what, key));
    return m_in.failure_here(fmt::format("{} field `{}` in {}", what, key, m_record));
}

Status RecordKeys::note(const std::string& key) {
    if (has(key)) {
        // Under `KeepLast` a repeat succeeds and is not stored again, so `m_seen` holds a key
        // once; replacing the earlier value is left to the decoder.
        if (m_repeated == RepeatedKeys::Refuse)
            return failure(message("duplicate", key));
        return {};
    }
    m_seen.push_back(key);
    return {};
}

bool RecordKeys::has(std::string_view key) const {
    return std::find(m_seen.begin(), m_seen.end(), key) != m_seen.end();
}

Status RecordKeys::require(std::initializer_list<std::string_view> keys) const {
    for (auto key : keys)
        if (!has(key))
            return failure(message("missing", key));
    return {};
}

Result<std::vector<std::string>> read_text_list(JsonCursor& in) {
    TRY(in.begin_array("a sequence"));
    std::vector<std::string> texts;
    while (TRY(in.next_element()))
        texts.push_back(TRY(in.string_value("a string")));
    return texts;
}

Result<std::optional<std::string>> read_optional_text(JsonCursor& in) {
    // A null gives an empty optional, which stays distinct from the empty text "".
    if (in.null_value())
        return std::optional<std::string>{};
    return std::optional<std::string>(TRY(in.string_value("a string")));
}

Result<std::map<std::string, std::string>> read_text_map(JsonCursor& in) {
    TRY(in.begin_object("a map"));
    std::map<std::string, std::string> texts;
    std::string key;
    // `key` is refilled for each entry. Assigning through `[]` is what lets a later value win;
    // `emplace` would keep the first.
    while (TRY(in.next_key(key)))
        texts[key] = TRY(in.string_value("a string"));
    return texts;
}

Result<std::map<std::string, Bytes>> read_byte_map(JsonCursor& in) {
    TRY(in.begin_object("a map"));
    std::map<std::string, Bytes> files;
    std::string path;
    while (TRY(in.next_key(path)))
        files[path] = TRY(in.byte_list("a sequence of bytes"));
    return files;
}

void write_text_list(PrettyJsonWriter& out, const std::vector<std::string>& texts) {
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

} // namespace quillora
