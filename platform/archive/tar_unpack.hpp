#pragma once

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

namespace quillora {

struct UnpackLimits {
    std::uint64_t max_bytes = std::uint64_t(4) << 30; // declared sizes of all entries together
    std::uint64_t max_entries = 200'000;
    // Asked before each entry and between the pieces of an entry's data; true stops the
    // unpacking with the failure "cancelled". Empty: never.
    std::function<bool()> cancelled;
};

// Unpacks a gzip-compressed tar archive held in memory into `destination` (an existing folder).
// Only folders and regular files are written, always below `destination`: an absolute entry
// name or one with a ".." component fails the whole archive ("unsafe entry <name>"); symbolic
// links, hard links, devices and FIFOs are passed over; no file or folder is written through a
// link found on the way, and a folder moved away or replaced while the archive is unpacked
// fails it (TreeWriter). Files get the entry's permission bits without set-user/group-id or
// sticky bits (and the process's umask); owners, ACLs and extended attributes are not applied.
// An entry's data must lie within its size (for a sparse entry the size of the whole file,
// which is what `limits` counts), and its path below `destination` must fit the file system's
// name and path limits; both are checked before the entry is written.
// Fails with the reason (libarchive's text, "archive too large" past `limits`, or a file-system
// error); what was written before stays. Calling thread; no shared state.
[[nodiscard]] Status unpack_tar_gz(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& destination,
                                   const UnpackLimits& limits = {});

} // namespace quillora
