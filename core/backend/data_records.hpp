#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/json_store.hpp"

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// Records of the data folder that each stand for one operation in flight (written before a folder
// moves, settled at the next start): one file "<prefix><id>.json" per operation, for an id that
// the record's owner checks before it becomes part of a file name.

// The record `id` under `prefix` in the data folder (made again when it has gone). `id` has been
// checked by the caller. Fails with the system's text.
[[nodiscard]] Result<std::filesystem::path>
data_record_path(const Backend& backend, std::string_view prefix, std::string_view id);

// The ids of the records under `prefix` in `data` (the data folder) that `is_id` takes, in the
// order the folder lists them; none when the folder cannot be read.
std::vector<std::string> data_record_ids(const std::filesystem::path& data, std::string_view prefix,
                                         bool (*is_id)(std::string_view));

// The record at `path`: a JSON object in which every one of `string_keys` holds a string.
// Nothing when it cannot be read or is not such an object.
std::optional<Json> read_data_record(const std::filesystem::path& path,
                                     std::initializer_list<const char*> string_keys);

} // namespace quillora
