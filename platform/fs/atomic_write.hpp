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

// Writes `bytes` to a new temporary file beside `target`, flushes it to disk and renames it over
// `target`. A failure returns the system's error text; the target keeps its previous content and
// the temporary file is removed (best effort). Takes no lock: concurrent writers of one target
// each rename a whole file, the last one wins.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes);
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view text);

// The same for a content produced piece by piece, never whole in memory: `produce` hands each
// piece to the sink it is given, which writes it to the temporary file (and fails with the
// system's text). A failure of either, the producer's own included, leaves the target as it was.
using ByteSink = std::function<Status(std::string_view)>;
[[nodiscard]] Status
write_file_atomic_streamed(const std::filesystem::path& target,
                           const std::function<Status(const ByteSink&)>& produce);

// When an atomic write reaches the disk: at once, or with the next flush_file_system of its
// folder (for many new files written together before the one record that names them).
enum class Flush { Now, Later };
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes, Flush flush);

// The permission bits of the file an atomic write leaves behind: `Create` bits go through the
// process's umask as for any new file, `Exact` bits are set as given (a rewrite that keeps them).
struct FilePermissions {
    enum class Kind { Create, Exact } kind = Kind::Create;
    unsigned bits = 0666;
};
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes, Flush flush,
                                       FilePermissions permissions);

// The same for the file `name` (one component) of the open folder `folder`, wherever that folder
// is now: the temporary file is made in that folder (never through a link) and renamed over
// `name` there, so nothing is written into another folder that took the first one's path.
[[nodiscard]] Status write_file_atomic_in(const Folder& folder, const std::string& name,
                                          std::string_view text);

// Puts every write pending on the file system that holds `folder` on disk, in one call.
// Fails with the system's text.
[[nodiscard]] Status flush_file_system(const std::filesystem::path& folder);

// Removes a folder and everything in it; every failure is ignored. Links are removed, never
// followed; a plain file is left alone.
void remove_quietly(const std::filesystem::path& folder);

} // namespace quillora
