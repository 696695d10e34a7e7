#pragma once

#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

class ProjectHandle;
class TreeWriter;
class UnreadCopies;

// Project-relative path ("/" separators) to the file's bytes, ordered by the path's bytes.
using ScanMap = std::map<std::string, Bytes>;

enum class ScanMode {
    Plain,   // hidden folders skipped, links passed over silently
    Isolate, // hidden folders kept (tool state aside), links refused, paths checked, outputs left
             // out: for copying a project into a workspace or comparing it with one
};

// What every scan below does: it adds every source file under its root to a map (or a list),
// keyed by project-relative path. It skips tool folders, build outputs and, by mode, hidden
// folders or tool state and PDFs built from a TeX file beside them. It never follows a link, and
// passes over sockets, FIFOs and devices without opening them. Entries are read and subfolders
// entered through the open folder that listed them, so an entry removed from its folder (or
// turned into a folder) between being listed and being read is left out: it is not there any
// more, whatever happens to the folders above it. A failure (a folder that cannot be listed, a
// file that cannot be read: "<path>: <system's text>"; in isolation mode a link: "Cannot isolate
// symbolic link: <path>", a path that is not UTF-8: "Non-UTF-8 workspace path", or a path-rule
// refusal) ends the whole scan; its map must not be used then. Takes no lock; any thread
// (callers use the blocking pool).

// Called with the full path of each entry a scan takes, after its folder listed it and before it
// is read or entered, for tests that change the folder at that moment; empty by default. Set it
// while no scan runs.
void set_scan_entry_hook(std::function<void(const std::filesystem::path& path)> hook);

// While it lives, the scans of this file run by the constructing thread ask `raised` before each
// entry and, once it holds, fail with k_shutting_down ("Backend is shutting down"): for a step
// whose scans of a large project must hear the shutdown, without every layer between the step
// and its scans passing a check down. Scopes nest; the innermost holds. The scope is one
// thread's and not movable; `raised` may be asked from several threads at once (a folder's files
// are read on several).
class ScanStop {
  public:
    explicit ScanStop(std::function<bool()> raised);
    ~ScanStop();
    ScanStop(const ScanStop&) = delete;
    ScanStop& operator=(const ScanStop&) = delete;

  private:
    std::function<bool()> m_previous;
};

// Whether an isolation scan always leaves an entry of this name out: the tool and state entries
// (".git", ".env", ".venv", ".orvel", ".codexorvel", ".claudeorvel", ".env.*") and the tool
// folders ("env", "venv", "target", "__pycache__", "node_modules").
bool is_isolation_excluded_name(std::string_view name);

// A folder that a walk entered (see visit_project_files): its raw relative path ("" for the
// root), the folder itself, and whether entries were made, removed or renamed in it while it was
// listed (so that the listing may have missed an entry renamed in it). A file the walk did not
// find under one of them was not in that very folder, which may have moved meanwhile (see
// moved_scanned_folder).
struct ScannedFolder {
    std::string path;
    FileIdentity identity;
    timespec modified{}; // its last-write time as the walk entered it
    bool changed_while_listed = false;
};

// What a visiting walk hands over for each file it would list: the open folder that listed it
// (valid during the call only), the file's name in it and its raw project-relative path. A
// failure ends the walk with it.
using ScanVisitor =
    std::function<Status(const Folder& folder, const char* name, std::string&& relative)>;

// What a visiting walk hands over once a folder's listing has ended (each of its files handed to
// the visitor, each of its subfolders walked), while the folder is still open and before the walk
// notes whether it changed while listed: for a visitor that leaves part of its work on a folder's
// files until it has them all. A failure ends the walk with it.
using ScanFolderDone = std::function<Status(const Folder& folder)>;

// What a history walk asks before it enters a folder that holds its own repository (a ".git"
// folder, file or link in it, as git finds one): whether the folder is entered as any other
// (true) or passed over with all it holds (false), given its raw project-relative path. A
// failure ends the walk with it. Other walks enter such a folder as any other.
using ScanNestedRepository = std::function<Result<bool>(const std::string& relative)>;

// The plain walk over the open project folder `root` (found at `root_path`), handing each file
// to `visit` instead of reading it, and each folder to `done` (when given) once listed, noting
// every folder it entered in `entered` (the root first), so that it is read through the folder
// the walk opened and never through a path that may name another file by then.
[[nodiscard]] Status visit_project_files(Folder& root, const std::filesystem::path& root_path,
                                         std::vector<std::string>& non_utf8_paths,
                                         std::vector<ScannedFolder>& entered,
                                         const ScanVisitor& visit, const ScanFolderDone& done = {},
                                         const ScanNestedRepository& nested = {});

// The full path of `folder` under `root` when that path no longer names the folder the scan
// entered (it moved away, was removed or replaced); nothing while it still does.
[[nodiscard]] std::optional<std::filesystem::path>
moved_scanned_folder(const std::filesystem::path& root, const ScannedFolder& folder);

// The plain scan, and the list of the paths it would read, over the project held open by `project`
// (its root, found at `root`, which names the files in failures): the walk starts from that opening
// and enters every folder through the folder that listed it, so a link or another folder put at
// `root` or at any folder's path meanwhile is never read. A root no longer at its place fails as
// TreeWriter::enter does.
[[nodiscard]] Result<ScanMap> scan_held_project_files(ProjectHandle& project,
                                                      const std::filesystem::path& root,
                                                      std::vector<std::string>& non_utf8_paths);
// The same, asking `nested` before it enters a folder that holds its own repository.
[[nodiscard]] Result<ScanMap> scan_held_project_files(ProjectHandle& project,
                                                      const std::filesystem::path& root,
                                                      std::vector<std::string>& non_utf8_paths,
                                                      const ScanNestedRepository& nested);
// The same, keeping a file whose path is not UTF-8 under that path with U+FFFD shown for the
// invalid bytes (two such paths may fall on one key then).
[[nodiscard]] Result<ScanMap> scan_held_project_files(ProjectHandle& project,
                                                      const std::filesystem::path& root);
[[nodiscard]] Result<std::vector<std::string>>
list_held_project_files(ProjectHandle& project, const std::filesystem::path& root,
                        std::vector<std::string>& non_utf8_paths);

// The isolation scan over the project folder already open as `root`, found at `root_path`
// (which names the files in failures): the walk starts from this opening, so a link or another
// folder put at `root_path` is never read.
[[nodiscard]] Result<ScanMap>
scan_open_project_files_with_hidden(Folder& root, const std::filesystem::path& root_path);
// The same over the project held open by `project` (its root, found at `root`), as
// scan_held_project_files starts its walk.
[[nodiscard]] Result<ScanMap>
scan_held_project_files_with_hidden(ProjectHandle& project, const std::filesystem::path& root);

// The isolation scan above, holding no large file whole: the files it reads whole go to `read`
// (keyed as that scan keys them), each taking room in the process's memory account (`room`, given
// back when the scan's value goes) without waiting for it; a file past k_whole_read_bytes, or one
// for which that room is no longer there (all the files read past k_read_files_bytes, or the
// account's stated whole), is left on disk unread and listed in `unread` by its project-relative
// path as the folders name it (the key `read` would give it: the scan refuses a path that is not
// UTF-8, whatever the file's size), in path order, for the caller to read as a stream through the
// same opening. Fails where that scan fails.
inline constexpr std::uint64_t k_whole_read_bytes = std::uint64_t{4} << 20;
inline constexpr std::uint64_t k_read_files_bytes = std::uint64_t{256} << 20;
// `copies`, set by a reader that copied some of the unread files out of the project, holds those
// copies for every later reader of the scan (see UnreadCopies), and goes with the scan.
struct SplitScan {
    ScanMap read;
    std::vector<std::string> unread;
    MemoryAccount::Charge room;
    std::shared_ptr<UnreadCopies> copies;
};
[[nodiscard]] Result<SplitScan>
scan_open_project_files_split(Folder& root, const std::filesystem::path& root_path);
[[nodiscard]] Result<SplitScan> scan_held_project_files_split(ProjectHandle& project,
                                                              const std::filesystem::path& root);
// Opens for reading the file `relative` that a split scan of the project held by `tree` (its
// root found at `root`, which names the file in failures) left unread, as the scan opens a file:
// every folder entered from the writer's root without following a link, the file itself neither
// followed when a link nor waited on. Nothing when it or a folder on its way is gone, or it is a
// folder by now; "Cannot isolate symbolic link: <path>" for a link there, "<path> is not a
// regular file" for a pipe, device or socket, else "<path>: <system's text>".
[[nodiscard]] Result<std::optional<File>>
open_unread_file(TreeWriter& tree, const std::filesystem::path& root, const std::string& relative);

// The scans of a folder that no command holds as a project: a proposal's workspace in the data
// folder (a copy the program made, where no user swaps a folder), or a fixture of a test before
// any command runs. The folder is opened from `root` (a link there refused: "<root>: the project
// folder is a symbolic link; it is not followed"), then walked as the held scans walk, every
// folder entered through the folder that listed it. Never give them a project's path: a command
// scans its project through its opening (scan_held_project_files and the forms above).
[[nodiscard]] Result<ScanMap> scan_workspace_files(const std::filesystem::path& root);
[[nodiscard]] Result<ScanMap> scan_workspace_files_with_hidden(const std::filesystem::path& root);
// The walk of scan_workspace_files_with_hidden, handing each file it would read to `visit`
// instead (its key in that scan's map is the relative path handed over); fails where that scan
// fails, or with the visitor's failure.
[[nodiscard]] Status visit_workspace_files_with_hidden(const std::filesystem::path& root,
                                                       const ScanVisitor& visit);

// Whether scan_open_project_files_with_hidden of the open project folder `root` (found at
// `root_path`, which names the files in failures) would give exactly `expected` now, without
// building the map: fails where that scan fails. The walk starts from this opening, so a link or
// another folder put at `root_path` is never read. The paths of `expected` must come from such a
// scan of the same folder: they are taken as resolved already. The files of the paths in `hashed`
// are compared by the SHA-1 of their bytes, read a piece at a time, with the id it gives them
// (their entries in `expected` only stand in for them).
[[nodiscard]] Result<bool>
project_files_with_hidden_equal(Folder& root, const std::filesystem::path& root_path,
                                const ScanMap& expected,
                                const std::map<std::string, std::string>* hashed = nullptr);

} // namespace quillora
