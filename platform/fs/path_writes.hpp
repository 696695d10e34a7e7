#pragma once

// Every write, creation, removal, rename and opening of a file by its path that platform/ offers
// is declared here, and only here. A path joined onto a project folder may reach a folder that
// another program swapped for a link or moved meanwhile, so core/ and shell/ change a project
// only through its handle (core/projects/project_handle.hpp) and include this header only where
// no project is: the data folder, the temporary folder, folders of their own. The files that may
// include it are listed, each with its reason, in cmake/check_path_writes.cmake; a platform
// header never includes it, so it cannot be reached by another name.

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/exclusive_file.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/record_batch.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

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
[[nodiscard]] Status
write_file_atomic_streamed(const std::filesystem::path& target,
                           const std::function<Status(const ByteSink&)>& produce);

// The same, flushed as `flush` says.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes, Flush flush);

// The same, leaving `permissions` on the file.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target,
                                       std::span<const std::uint8_t> bytes, Flush flush,
                                       FilePermissions permissions);

// Removes a folder and everything in it; every failure is ignored. Links are removed, never
// followed; a plain file is left alone.
void remove_quietly(const std::filesystem::path& folder);

// Replaces the file's content as a whole: the bytes go to a temporary file beside the target
// (flushed to disk), which takes over the target's permission bits and, where allowed, its owner,
// and is renamed over the target in one step. A crash leaves either the old or the new content,
// never a truncated file. A link at the target is replaced, never followed. Fails with the
// system's text; the target is then unchanged and the temporary file removed.
[[nodiscard]] Status replace_file_contents(const std::filesystem::path& target,
                                           std::span<const std::uint8_t> bytes);

// Writes `bytes` as the whole content of the file at `path`, created (mode 0644 narrowed by the
// umask) or truncated, without flushing to disk; a link in the last component is refused, never
// followed. Fails with the system's text. For files whose completeness a later record vouches for.
[[nodiscard]] Status write_file_contents(const std::filesystem::path& path,
                                         std::span<const std::uint8_t> bytes);

// Creates `folder` and every missing folder above it; an existing folder is no failure. Fails
// with the system's text.
[[nodiscard]] Status create_folders(const std::filesystem::path& folder);

// A new file that must not exist yet, readable and writable by the owner only; a link at the
// path is never followed. For temporary files with predictable names in a shared folder.
inline constexpr OpenOptions k_private_new_file{Access::Write, Creation::CreateNew, Links::NoFollow,
                                                Blocking::NoWait, 0600};

// Creates the one folder `folder` (its parent must exist) with the usual permissions. Gives
// false, creating nothing, when anything already has that name (also a link, followed or not);
// fails with the system's text.
[[nodiscard]] Result<bool> create_folder_exclusive(const std::filesystem::path& folder);

// Renames `from` to `to` in one step, never replacing anything at `to` (not even an empty folder
// or a link created meanwhile): fails with "File exists (os error 17)" then. A link in the last
// name of either path is never followed. Where the file system refuses the no-replace rename
// (NFS, 9p, many FUSE file systems), the entry is moved by steps between the two parent folders,
// held open, that still replace nothing (see Folder::rename). Fails with the system's text
// otherwise.
[[nodiscard]] Status rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to);

// Removes one entry that is not a folder (a link is removed as a link). Fails with the system's
// text ("Is a directory" for a folder).
[[nodiscard]] Status remove_file(const std::filesystem::path& path);

// Removes one empty folder; fails with the system's text.
[[nodiscard]] Status remove_empty_folder(const std::filesystem::path& path);

// Creates one folder (its parent must exist) that only the current user may enter. Fails with the
// system's text, "File exists" when anything is at the path.
[[nodiscard]] Status create_private_folder(const std::filesystem::path& path);

// Removes a folder and everything inside it, depth first. Links met inside are removed as links
// and never entered, so nothing outside the folder is touched; a link given as `folder` itself is
// removed as a link. Holds a few folders open at a time, so any depth is removed without running
// out of descriptors. Before each removal the folder it removes from, every folder above it and
// `folder` itself must still be at their names: a folder moved elsewhere while it is being
// emptied stops the removal ("<path>: " + k_moved_while_removed) and is left alone where it went.
// A folder inside that is the root of a mount, or on another file system, is not entered: the
// removal fails naming it ("<path>: " + k_other_file_system), as `rm --one-file-system` skips it.
// Stops at the first failure with the system's text, leaving what it had not yet removed.
[[nodiscard]] Status remove_tree(const std::filesystem::path& folder);

// The same, asking `stop` before each entry inside the folder is removed: once it answers true
// the removal ends with "removal stopped", leaving the rest as it is. An empty folder (or a link
// or file given as `folder`) is removed without asking.
[[nodiscard]] Status remove_tree(const std::filesystem::path& folder,
                                 const std::function<bool()>& stop);

// Removes, in the folder of each target, the temporaries of that target's atomic writes (the
// target's stem, then ".<uuid>.tmp"), never following a link; each folder is listed once. Every
// failure is ignored: a folder that is gone or that cannot be listed, an entry that cannot be
// removed.
void remove_atomic_temporaries_beside(const std::vector<std::filesystem::path>& targets);

// Removes every temporary of an atomic write directly inside `folder` (a state folder of ours,
// where no file of the user lives); failures are ignored.
void remove_atomic_temporaries_in(const std::filesystem::path& folder);

// Serialises `value` in the stored form and writes it atomically to `target`.
template <class BasicJson>
[[nodiscard]] Status write_json_store(const std::filesystem::path& target, const BasicJson& value) {
    auto text = TRY(to_stored_json(value));
    return write_file_atomic(target, text);
}

// Stages `text` as the next content of the record `target` in `batch` (see RecordBatch): written
// to a temporary beside `target` (never through a link; marked as a write in progress), not
// flushed, its write-back started. `named` (when given) is called once the batch has given it its
// name. Fails with the system's text, leaving no temporary; the records staged before stay staged.
[[nodiscard]] Status stage_record(RecordBatch& batch, const std::filesystem::path& target,
                                  std::string_view text, RecordBatch::Named named = nullptr);

// Serialises `value` in the stored form and stages it as the record `target` (stage_record).
template <class BasicJson>
[[nodiscard]] Status stage_json_record(RecordBatch& batch, const std::filesystem::path& target,
                                       const BasicJson& value, RecordBatch::Named named = nullptr) {
    auto text = TRY(to_stored_json(value));
    return stage_record(batch, target, text, std::move(named));
}

// Opens `path` (File::open for reading, writing or both as `options` say); fails with the system's
// text ("Too many levels of symbolic links (os error 40)" for a link refused by Links::NoFollow).
[[nodiscard]] Result<File> open_file(const std::filesystem::path& path, const OpenOptions& options);

// Creates the file `path`, which must not exist yet (mode 0644 less the umask), already holding
// `bytes`: the file is written unnamed in `path`'s folder and then given its name in one step, so
// no other program ever sees it empty or half written, and a name already taken (also by a link)
// is never replaced: fails with "File exists (os error 17)" then. Where the file system makes no
// unnamed files, the name is taken first and written after (a failed write removes it). The file
// is returned open for writing. Fails with the system's text.
[[nodiscard]] Result<File> create_file_whole(const std::filesystem::path& path,
                                             std::string_view bytes);
// The same, calling `before_empty_name` first where the folder makes no unnamed files (asked by
// making one): a kill may leave the file empty there, which the caller notes as its own (its
// failure fails the call, nothing made).
[[nodiscard]] Result<File> create_file_whole(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             const std::function<Status()>& before_empty_name);

// For tests: while `named` is set, create_file_whole works as on a file system without unnamed
// files and calls `named` once the name is taken, before it is written. Empty: as the system.
void set_whole_file_fallback_for_testing(std::function<void()> named);

// Creates the file (mode 0666 less the umask) or opens the existing one, takes the lock without
// waiting and truncates it to zero bytes (see ExclusiveFile).
[[nodiscard]] std::expected<ExclusiveFile, ExclusiveFile::OpenFailure>
create_exclusive_file(const std::filesystem::path& path);

} // namespace quillora
