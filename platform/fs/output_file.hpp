#pragma once

#include "platform/fs/file.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>

namespace quillora {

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
