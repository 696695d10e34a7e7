#pragma once

#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace quillora {

// Writes every byte to the open descriptor, retrying short writes; fails with the system's text.
[[nodiscard]] Status write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads a whole file without following a link in its last component. Fails with the system's
// text (a folder: "Is a directory"; a link: "Too many levels of symbolic links"). Never waits for
// a writer: the open does not wait, and a named pipe, a device or a socket is refused ("<path> is
// not a regular file"), checked on the open file.
[[nodiscard]] Result<Bytes> read_file_no_follow(const std::filesystem::path& path);

// Reads the file at `path` as read_file_no_follow does, failing as it does, and hands its bytes in
// order to `take` a piece at a time through one buffer on the caller's stack: for content that is
// only looked at (hashed), which then never takes fresh memory.
[[nodiscard]] Status
read_file_no_follow_in_pieces(const std::filesystem::path& path,
                              const std::function<void(std::span<const std::uint8_t>)>& take);

class Folder;

// The same for the entry `name` of the open folder `folder`, wherever that folder is now; `shown`
// names the file in the "<path> is not a regular file" text.
[[nodiscard]] Result<Bytes> read_file_in(const Folder& folder, const char* name,
                                         const std::filesystem::path& shown);
// The same, reading the file only when `admit` (called once, for a regular file) takes its size
// as the open file gives it, before a byte is read: nothing, the file left unread, when it does
// not. A file that grows while it is read is read to its end all the same.
[[nodiscard]] Result<std::optional<Bytes>>
read_file_in_if(const Folder& folder, const char* name, const std::filesystem::path& shown,
                const std::function<bool(std::uint64_t size)>& admit);

// The target text of the link `name` of the open folder `folder`, wherever that folder is now;
// nothing when no link has that name (gone, or a file or folder by now). Fails with the system's
// text.
[[nodiscard]] Result<std::optional<Bytes>> read_link_in(const Folder& folder, const char* name);

// Appends the content of the file at `path` as a JSON array of numbers, the text
// append_json_byte_array writes for it, reading the file a piece at a time: a file of tens of
// megabytes is never held in memory beside its text. Room for the longest text the file's size
// allows, and `room_after` more bytes for what the caller appends next, is reserved and faulted
// in once. The file is opened as read_file_no_follow opens it and fails as it does (the system's
// text); `out` then ends in an unfinished array.
[[nodiscard]] Status append_file_json_byte_array(std::string& out,
                                                 const std::filesystem::path& path,
                                                 std::size_t room_after = 0);

// The most text append_file_json_byte_array writes for a file of `file_size` bytes, and the room
// it reserves for it: at most "255," per byte and the brackets, with the encoder's slack.
[[nodiscard]] std::size_t json_byte_array_text_bound(std::uint64_t file_size);

// The outcome of reading a file that may legitimately be missing.
struct OptionalRead {
    std::optional<Bytes> bytes; // none when the file (or a folder on its way) does not exist
};

// Like read_file_no_follow, but a missing file or folder on the way is "no file" rather than a
// failure.
[[nodiscard]] Result<OptionalRead> read_file_if_present(const std::filesystem::path& path);

// The last `count` bytes of the regular file at `path` (opened without waiting, a link
// followed), when it is at least `least_size` bytes long; nothing when it is not such a file or
// cannot be read.
[[nodiscard]] std::optional<std::vector<std::uint8_t>>
read_regular_file_tail(const std::filesystem::path& path, std::size_t count,
                       std::uint64_t least_size);

} // namespace quillora
