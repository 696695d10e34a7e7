#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/json/json_pieces.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// A whole file and its revision (the SHA-1 of exactly these bytes, 40 lower-case hex digits).
struct FileRead {
    Bytes bytes;
    std::string revision;
    // The charge of the bytes' memory in the process's memory account, reserved before they were
    // read: kept until the answer made of them is written.
    KeptWhileWritten charge;
};

// The reply text {"bytes": [..], "revision": ".."}, bytes written straight into the text.
std::string file_read_reply(const FileRead& read);

// Reads a project file by id and relative path: find_project's and the path rules' messages, or
// the system's text alone, no path before it (also for a folder: system_text_alone). The file's
// size is reserved in the process's memory account before it is read, waiting while answers in
// flight leave no room ("Backend is shutting down" once the shutdown ends that wait). Takes no lock
// and ignores the project lock. Blocks; commands run it on the blocking pool.
[[nodiscard]] Result<FileRead> read_project_file(const Backend& backend,
                                                 std::string_view project_id,
                                                 std::string_view relative_path);

// Saves a whole project file when the revision on disk is the expected one (none expected: the
// file must not exist), else "File changed on disk. Reload before saving.". Holds
// `projects_lock` from the project-lock check to the write, so of two saves expecting the same
// revision exactly one wins. Creates missing parent folders; replaces the content through a
// temporary file and one rename, keeping the file's permission bits. Returns the revision of
// the bytes written. A failure of the system is its text alone (system_text_alone).
[[nodiscard]] Result<std::string> write_project_file(const Backend& backend,
                                                     std::string_view project_id,
                                                     std::string_view relative_path,
                                                     std::span<const std::uint8_t> bytes,
                                                     const std::optional<std::string>& expected);

} // namespace quillora
