#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

class Folder;

// The temporary path beside `target` that an atomic write goes through: the last extension
// replaced by ".<uuid>.tmp" (appended when there is none).
std::filesystem::path atomic_temporary_path(const std::filesystem::path& target);

// When an atomic write reaches the disk: at once, or later: with the next flush of the
// TreeWriter that wrote it (TreeWriter::flush, for many files written together), or with the
// kernel's own write-back for a copy that is not flushed.
enum class Flush { Now, Later };

// The permission bits of the file an atomic write leaves behind: `Create` bits go through the
// process's umask as for any new file, `Exact` bits are set as given (a rewrite that keeps them).
struct FilePermissions {
    enum class Kind { Create, Exact } kind = Kind::Create;
    unsigned bits = 0666;
};

// Where a content produced piece by piece goes: each call writes one piece, failing with the
// system's text.
using ByteSink = std::function<Status(std::string_view)>;

// Writes `text` atomically (as write_file_atomic does by path) to the file `name` (one component)
// of the open folder `folder`, wherever that folder is now: the temporary file is made in that
// folder (never through a link) and renamed over `name` there, so nothing is written into another
// folder that took the first one's path.
[[nodiscard]] Status write_file_atomic_in(const Folder& folder, const std::string& name,
                                          std::string_view text);

} // namespace quillora
