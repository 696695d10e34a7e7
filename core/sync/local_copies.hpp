#pragma once

#include "platform/json/json_store.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora::sync {

// One folder that holds, or is in the way of, a web project's local copy.
struct LocalCopyEntry {
    std::string kind; // "sameProject" or "nameConflict"
    std::string folder;
    std::string folder_name;
    std::optional<std::string> project_id;
    std::optional<std::string> server_url;
    std::int64_t base_last_modified = 0;
    std::uint64_t synced_at = 0;
};

OrderedJson to_json(const LocalCopyEntry& entry);

// Folders directly inside `destination_dir` and `search_dirs` linked to the project (same id,
// same normalised server URL), newest sync first; when there are none, the entries of
// `destination_dir` whose name equals the project's folder name without regard to case. Only
// reads; every file-system failure is passed over.
std::vector<LocalCopyEntry> scan_local_copies(const std::string& project_id,
                                              const std::string& project_name,
                                              const std::string& destination_dir,
                                              const std::string& server_url,
                                              const std::vector<std::string>& search_dirs);

// The command quillora_find_local_copies.
OrderedJson find_local_copies_command(const std::string& server_url, const std::string& project_id,
                                      const std::string& project_name,
                                      const std::string& destination_dir,
                                      const std::vector<std::string>& search_dirs);

} // namespace quillora::sync
