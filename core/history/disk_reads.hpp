#pragma once

#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The path a failure names: `relative` under `base`, joined only when a failure is written.
struct ShownPath {
    const std::filesystem::path& base;
    std::string_view relative;
    std::filesystem::path full() const { return base / relative; }
};

// A file as the history finds it in an open folder: its bytes (a link's target text) and, for a
// regular file, the metadata of the very file read, taken on the open file before its bytes.
struct DiskFile {
    std::optional<Bytes> bytes; // none: no file has that name now (gone, a folder, a pipe...)
    bool link = false;
    std::optional<FileInfo> info;
    // A regular file past the caller's size, left open and unread in place of `bytes`.
    std::optional<File> unread;
};

// The metadata of the entry `name` of the open `folder` itself (a link's own), or none when
// nothing has that name. Other failures name `shown`: "<shown>: <system's text>".
[[nodiscard]] Result<std::optional<FileInfo>> entry_info_in(const Folder& folder, const char* name,
                                                            const ShownPath& shown);
// The same from what Folder::info answered for the entry (`info`), looked up before.
[[nodiscard]] Result<std::optional<FileInfo>> entry_info_of(Result<FileInfo> info,
                                                            const ShownPath& shown);

// Reads the entry `name` of the open `folder`, never through a path: the target text of a link
// when `seen` (what the entry was as just examined) is Link; else the file opened without
// following a link and without waiting, checked on the open file to be a regular file, and read
// through that open file. An entry gone, or of another kind by now, is "no file". Failures name
// `shown`. A regular file larger than `read_up_to` bytes is left open and unread (`unread`).
[[nodiscard]] Result<DiskFile> read_disk_file_in(const Folder& folder, const char* name,
                                                 EntryType seen, const ShownPath& shown,
                                                 std::uint64_t read_up_to = UINT64_MAX);

// A folder that a lookup went through or stopped in: its project-relative path, and what it was
// when the lookup first came to it (its identity and last-write time).
struct SeenFolder {
    std::string path;
    FileIdentity identity;
    timespec modified{};
};

// The folders on the way to files below an open project folder, opened one by one through the
// folder above, never through a link, and kept for the next file of the same folder (only one
// chain is open at a time, so the descriptors held never exceed the depth of the tree).
class FolderChain {
  public:
    // `root` is the project folder, open (and noted as `root_seen`) for as long as the chain.
    FolderChain(const Folder& root, const SeenFolder& root_seen)
        : m_root(root), m_root_seen(root_seen) {}

    // Where the lookup of a folder ended.
    struct Reached {
        const Folder* folder = nullptr; // the folder, when every step opened
        const SeenFolder* last =
            nullptr;                     // the deepest folder opened (the folder itself when found)
        std::optional<std::string> link; // the path of a link met on the way, if any
    };

    // Opens the folder at the project-relative path `folder` ("" for the root). A missing step
    // (or a file where a folder should be) leaves `folder` null with `last` the folder that
    // lacks it; a link there the same, its path in `link`. Fails with "<path>: <system's text>"
    // naming the full path under `project`.
    [[nodiscard]] Result<Reached> reach(const std::filesystem::path& project,
                                        std::string_view folder);

  private:
    struct Step {
        Folder folder;
        SeenFolder seen;
    };
    const Folder& m_root;
    SeenFolder m_root_seen;
    std::vector<Step> m_steps;
};

} // namespace quillora
