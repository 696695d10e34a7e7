/*
 * Compares two maps of file contents path by path and turns each difference into a JSON record
 * with its kind, both texts and a binary flag. The texts and the flag are judged separately, so a
 * side can count as binary and still be given as text.
 */
#include "core/review/file_change.hpp"

#include "platform/text/lossy_utf8.hpp"

#include <algorithm>

namespace quillora {

namespace {

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes 61 00 62 are valid UTF-8, so only ZeroByteOrNotUtf8 calls them binary.
bool is_binary(const Bytes& bytes, BinaryRule rule) {
    if (rule == BinaryRule::ZeroByteOrNotUtf8 &&
        std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end())
        return true;
    return !is_valid_utf8(as_text(bytes));
}

// Null means either that the side lacks the path or that its bytes are not UTF-8; an empty file
// gives an empty string.
Json content_of(const FileMap& files, const std::string& path) {
    auto found = files.find(path);
    if (found == files.end() || !is_valid_utf8(as_text(found->second)))
        return nullptr;
    return std::string(as_text(found->second));
}

} // namespace

Json file_change_to_json(const std::string& path, const FileMap& before, const FileMap& after,
                         BinaryRule rule) {
    auto old_side = before.find(path);
    auto new_side = after.find(path);
    bool binary = false;
    if (old_side != before.end())
        binary = is_binary(old_side->second, rule);
    // One binary side is enough to mark the whole record.
    if (!binary && new_side != after.end())
        binary = is_binary(new_side->second, rule);
    Json record = Json::object();
    record["path"] = path;
    record["oldContent"] = content_of(before, path);
    record["newContent"] = content_of(after, path);
    record["kind"] = old_side == before.end()  ? "added"
                     : new_side == after.end() ? "deleted"
                                               : "modified";
    record["binary"] = binary;
    return record;
}

Json file_changes_to_json(const FileMap& before, const FileMap& after, BinaryRule rule) {
    Json changes = Json::array();
    for (const auto& path : union_paths(before, after))
        if (path_changed(before, after, path))
            changes.push_back(file_change_to_json(path, before, after, rule));
    return changes;
}

} // namespace quillora
