#pragma once

#include "platform/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::sync {

// What a zip holds, as one digest that does not depend on how the archive was written: the
// SHA-256 of the sorted list of its file entries' names and content digests (folder entries,
// order, dates and compression left out). Two zips with the same files under the same names give
// the same digest. Fails with the zip reader's text.
[[nodiscard]] Result<std::string> zip_content_digest(std::string_view zip_bytes);
// The same for the zip file at `path`.
[[nodiscard]] Result<std::string> zip_file_content_digest(const std::filesystem::path& path);

} // namespace quillora::sync
