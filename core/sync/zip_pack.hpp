#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"
#include "core/sync/sync_progress.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillora::sync {

// Appends the full paths (`folder_path` joined with each file's path in it) of the files of the
// open folder `folder` (walked depth-first through descriptors, names in byte order) that belong
// in a project's zip: build products, the link file, system clutter and the ".git", ".orvel",
// ".codexorvel" and "__MACOSX" folders are left out (letter case ignored), and so are links that
// do not lead to something inside `folder`, pipes, sockets and devices. A subfolder that another
// program removed or replaced between the listing and its walk makes it walk again
// (k_pack_attempts times at most, then it fails as zip_project_folder does). Fails with the io
// error "failed to read folder <path>: ...", or with sync_error_shutting_down once `shutdown` is
// raised (asked before each entry).
[[nodiscard]] SyncStatus collect_project_files(const Folder& folder,
                                               const std::filesystem::path& folder_path,
                                               std::vector<std::filesystem::path>& files,
                                               const ShutdownCheck& shutdown = {});

// How often packing walks and reads a project again whose folders moved or changed meanwhile.
inline constexpr int k_pack_attempts = 3;

// Packs the files of the open project folder `root` (shown as `root_path`) into `zip_file`, a new
// file that the caller created and removes on failure (deflate level 6, every entry dated
// 1980-01-01 00:00:00, names relative with "/"), emitting "pack" progress. Gives the number of
// files packed. Everything is reached through `root`'s descriptor: folders opened relative to
// their parent and never through a link, files relative to their folder, a link followed only to
// a regular file inside `root`, checked on the open file. When a folder it walked is no longer
// in place as it was listed once the files are read (moved, replaced, entries added or removed),
// it walks and reads again, k_pack_attempts times at most, then fails with "failed to read folder
// <path>: folder moved or changed while it was packed"; when `root_path` no longer names `root`,
// it fails with "failed to read folder <root_path>: folder moved or replaced while it was
// packed". A file or folder removed or replaced by another program after the walk found it makes
// it walk and read again too (so a file removed for good is left out); a file that shrinks while
// it is packed fails with "failed to read <path>: the file shrank while it was packed". `shutdown`
// is asked before each entry of the walk and each megabyte packed: once raised, packing stops with
// sync_error_shutting_down. Blocking file work.
[[nodiscard]] SyncResult<std::uint32_t> zip_project_folder(const ProgressEmitter& emitter,
                                                           const Folder& root,
                                                           const std::filesystem::path& root_path,
                                                           File zip_file,
                                                           const ShutdownCheck& shutdown = {});

// The body of an upload: the zip's bytes handed out in the sizes the HTTP client asks for,
// with one "upload" event as each 256 KiB chunk begins (received = the chunk's end).
class UploadChunkStream {
  public:
    static constexpr std::size_t k_chunk_size = 262144;

    UploadChunkStream(ProgressEmitter emitter, std::shared_ptr<const std::string> bytes,
                      std::uint64_t total)
        : m_emitter(std::move(emitter)), m_bytes(std::move(bytes)), m_total(total) {}

    // Copies the next bytes into `buffer`; 0 at the end.
    std::size_t read(char* buffer, std::size_t capacity);

  private:
    ProgressEmitter m_emitter;
    std::shared_ptr<const std::string> m_bytes;
    std::uint64_t m_total;
    std::size_t m_offset = 0;
};

} // namespace quillora::sync
