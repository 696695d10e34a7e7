#pragma once

#include "platform/fs/file.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>

namespace quillora {

// A new file that must not exist yet, readable and writable by the owner only; a link at the
// path is never followed. For temporary files with predictable names in a shared folder.
inline constexpr OpenOptions k_private_new_file{Access::Write, Creation::CreateNew, Links::NoFollow,
                                                Blocking::NoWait, 0600};

// Creates the one folder `folder` (its parent must exist) with the usual permissions. Gives
// false, creating nothing, when anything already has that name (also a link, followed or not);
// fails with the system's text.
[[nodiscard]] Result<bool> create_folder_exclusive(const std::filesystem::path& folder);

// Reads a regular file of at most `max_bytes`, never following a link at the path. A link, a
// folder, a pipe or device and a larger file are refused (with a short cause) without waiting on
// the file.
[[nodiscard]] Result<Bytes> read_small_regular_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);

// Reads a whole file, following links, without ever waiting on it: a folder fails with the
// system's "Is a directory" text, a pipe, socket or device with "not a regular file".
[[nodiscard]] Result<Bytes> read_regular_file(const std::filesystem::path& path);

// The bytes an unprivileged user may still write on the file system that holds `path`.
[[nodiscard]] Result<std::uint64_t> available_space(const std::filesystem::path& path);

} // namespace quillora
