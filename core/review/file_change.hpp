#pragma once

#include "core/review/review.hpp"
#include "platform/json/json_store.hpp"

namespace quillora {

// Which test makes a present side count as binary: a turn review asks only for valid UTF-8; a
// proposal also counts a zero byte as binary.
enum class BinaryRule { NotUtf8, ZeroByteOrNotUtf8 };

// One record {binary, kind, newContent, oldContent, path} per path of both maps whose sides
// differ, in path order.
Json file_changes_to_json(const FileMap& before, const FileMap& after, BinaryRule rule);

// The record of one path (which must differ between the maps).
Json file_change_to_json(const std::string& path, const FileMap& before, const FileMap& after,
                         BinaryRule rule);

} // namespace quillora
