#pragma once

#include "platform/json/json_store.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillora {

// One version of the document history, as the front end sees it (snake_case keys).
struct SnapshotInfo {
    std::string id; // 40 hex digits
    std::string message;
    std::int64_t timestamp = 0;
    std::vector<std::string> labels;
    std::vector<std::string> changed_files;
};

// One changed file between two versions; contents are null when absent or binary.
struct FileDiff {
    std::string file_path;
    std::string status; // "added", "deleted" or "modified"
    std::optional<std::string> old_content;
    std::optional<std::string> new_content;
};

// {id, message, timestamp, labels, changed_files} in this order.
OrderedJson snapshot_info_to_json(const SnapshotInfo& info);
// {file_path, status, old_content, new_content} in this order.
OrderedJson file_diff_to_json(const FileDiff& diff);

} // namespace quillora
