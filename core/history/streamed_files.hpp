#pragma once

#include "core/history/history_state.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/storage/index_entries.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/result.hpp"

#include <git2.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

class HistoryStep;

// A snapshot never holds a large file whole: the read of the project leaves a regular file past
// this size open, and its blob is written into the repository as a stream, hashed as it is read,
// a piece at a time; the captured operation names that blob (Operation::blobs).
inline constexpr std::uint64_t k_streamed_file_bytes = std::uint64_t{16} << 20;

// A file the read of the project left open to be streamed.
struct StreamedFile {
    std::string path;            // project-relative
    std::string repo_path;       // its path in the repository
    File file;                   // opened without following a link: a regular file
    FileInfo info;               // of the open file, taken before any byte of it was read
    std::optional<git_oid> head; // the blob HEAD holds at the path, for a tracked file
};

// Writes the `size` bytes of the open `file` (read from where it stands) into `odb` as one loose
// blob, as git_odb_open_wstream writes it: the bytes are hashed and compressed as they are read,
// one piece at a time. A file that ends before `size` bytes or holds more was changed while it
// was read: "<shown>: changed while the history read it; nothing was recorded, try again".
// `stop` is heard between pieces. Other failures give the library's or the system's text.
[[nodiscard]] Result<git_oid> write_blob_stream(git_odb* odb, File& file, std::uint64_t size,
                                                const std::filesystem::path& shown,
                                                HistoryStop stop);

// Writes the blob of each of `files` into the repository of the history step this thread runs on
// `project` (the caller holds its lock, `held`), through a step marker of its own, so that its
// objects are staged as a recording's are, and notes each file in `observed` (when given) for
// the index the recording leaves. Answers the blob of each file whose content is not HEAD's.
// Fails as write_blob_stream does, or as the step's checks of the repository's place.
[[nodiscard]] Result<StreamedBlobs> write_streamed_files(const HistoryGuard& held,
                                                         const std::filesystem::path& project,
                                                         std::vector<StreamedFile>& files,
                                                         ObservedFiles* observed, HistoryStop stop);
// The same within the history step `step`, through its repository.
[[nodiscard]] Result<StreamedBlobs> write_streamed_files(const HistoryGuard& held,
                                                         HistoryStep& step,
                                                         std::vector<StreamedFile>& files,
                                                         ObservedFiles* observed, HistoryStop stop);

} // namespace quillora
