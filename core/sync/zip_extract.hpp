#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/sync/sync_error.hpp"
#include "core/sync/sync_progress.hpp"
#include "platform/fs/file_status.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillora::sync {

// The relative path under which a zip entry is written, splitting its name as a Windows path
// ("/" and "\" separate; a drive or network prefix and a leading separator are dropped, "."
// ignored, ".." removes the last component). Nothing for a name holding NUL or climbing above
// the destination. The result may be empty.
std::optional<std::filesystem::path> entry_relative_path(std::string_view entry_name);

// Whether an entry is never written: a last component ".DS_Store" or "Thumbs.db", or any
// component ".git" or "__MACOSX" (exact bytes, letter case counts).
bool should_skip_entry(const std::filesystem::path& relative_path);

// Unpacks the zip into `destination` (which must exist) under the entry-name rules, emitting
// "extract" progress, and gives the number of files written. Entry names are read from the
// archive itself whatever the process's locale (ZipEntryNames: UTF-8, the Unicode path field, or
// code page 437 for an unflagged name that is not UTF-8). Links in the archive become plain files.
// The archive is invalid, before anything is written, when a name disagrees with the zip reader's
// entry, when two entries whose stored names differ would be written to one file, or when the
// declared sizes exceed the free space; an entry longer than it declares is invalid too. Folders
// and files are made through open descriptors of the destination's folders (TreeWriter), never
// through a link: a folder of the destination moved away or swapped for a link while the
// extraction runs fails it with "failed to create folder: " or "failed to create file <path>: ",
// and no file is left where the folder went. The first
// failure ends it and leaves what was written (the caller removes it). The destination itself
// is held to its place the same way, and with `expected` (the folder the caller has just made)
// a destination that is another folder fails it with "failed to create folder: " before
// anything is written. The backend's `shutdown` check is asked between entries and between the
// pieces of an entry's data: once raised, the extraction stops with "Backend is shutting down".
// With `shown_as`, a failure names that path wherever it would name `destination` (for a
// destination given as the handle path of a folder the caller holds open).
// Blocking file work.
[[nodiscard]] SyncResult<std::uint32_t>
extract_project_zip(const std::filesystem::path& zip_path, const std::filesystem::path& destination,
                    const ProgressEmitter& emitter, const ShutdownCheck& shutdown = {},
                    const std::optional<FileIdentity>& expected = {},
                    const std::optional<std::filesystem::path>& shown_as = {});

} // namespace quillora::sync
