#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

class ProjectHandle;

// Project-relative path ("/" separators) to the file's bytes, ordered by the path's bytes.
using ScanMap = std::map<std::string, Bytes>;

enum class ScanMode {
    Plain,   // hidden folders skipped, links passed over silently
    Isolate, // hidden folders kept (tool state aside), links refused, paths checked, outputs left
             // out: for copying a project into a workspace or comparing it with one
};

// Adds every source file under `folder` to `map`, keys relative to `root` (callers start with
// `folder` == `root`). Skips tool folders, build outputs and, by mode, hidden folders or tool
// state and PDFs built from a TeX file beside them. Never follows a link. Entries are read and
// subfolders entered through the open folder that listed them, so an entry removed from its
// folder (or turned into a folder) between being listed and being read is left out: it is not
// there any more, whatever happens to the folders above it. A failure (a folder below `folder`
// that cannot be listed, a file that cannot be read: "<path>: <system's text>"; in isolation
// mode a link: "Cannot isolate symbolic link: <path>", a path that is not UTF-8: "Non-UTF-8
// workspace path", or a path-rule refusal) ends the whole scan; the map must not be used then.
// Takes no lock; any thread (callers use the blocking pool).
[[nodiscard]] Status scan_project_tree(const std::filesystem::path& root,
                                       const std::filesystem::path& folder, ScanMode mode,
                                       ScanMap& map);

// Called with the full path of each entry a scan takes, after its folder listed it and before it
// is read or entered, for tests that change the folder at that moment; empty by default. Set it
// while no scan runs.
void set_scan_entry_hook(std::function<void(const std::filesystem::path& path)> hook);

// While it lives, the scans of this file run by the constructing thread ask `raised` before each
// entry and, once it holds, fail with k_shutting_down ("Backend is shutting down"): for a step
// whose scans of a large project must hear the shutdown, without every layer between the step
// and its scans passing a check down. Scopes nest; the innermost holds. One thread; not movable.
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

// A fresh plain scan of the whole folder.
[[nodiscard]] Result<ScanMap> scan_project_files(const std::filesystem::path& root);

// The same, leaving out the files whose project-relative path is not UTF-8: they are listed in
// `non_utf8_paths` (invalid bytes shown as U+FFFD), in scan order.
[[nodiscard]] Result<ScanMap> scan_project_files(const std::filesystem::path& root,
                                                 std::vector<std::string>& non_utf8_paths);

// A folder that a scan entered: its raw relative path ("" for the root), the folder itself, and
// whether entries were made, removed or renamed in it while it was listed (so that the listing
// may have missed an entry renamed in it).
struct ScannedFolder {
    std::string path;
    FileIdentity identity;
    timespec modified{}; // its last-write time as the walk entered it
    bool changed_while_listed = false;
};

// The paths that scan_project_files would read, without reading them (names that are not UTF-8
// go to `non_utf8_paths`), in walk order. `entered`, when given, receives every folder the walk
// entered, the root first: a file the walk did not find under one of them was not in that very
// folder, which may have moved meanwhile (see moved_scanned_folder).
[[nodiscard]] Result<std::vector<std::string>>
list_project_files(const std::filesystem::path& root, std::vector<std::string>& non_utf8_paths,
                   std::vector<ScannedFolder>* entered = nullptr);

// What a visiting walk hands over for each file it would list: the open folder that listed it
// (valid during the call only), the file's name in it and its raw project-relative path. A
// failure ends the walk with it.
using ScanVisitor =
    std::function<Status(const Folder& folder, const char* name, std::string&& relative)>;

// The walk of list_project_files over the open project folder `root` (found at `root_path`),
// handing each file to `visit` instead of listing it, so that it is read through the folder the
// walk opened and never through a path that may name another file by then.
[[nodiscard]] Status visit_project_files(Folder& root, const std::filesystem::path& root_path,
                                         std::vector<std::string>& non_utf8_paths,
                                         std::vector<ScannedFolder>& entered,
                                         const ScanVisitor& visit);

// The full path of `folder` under `root` when that path no longer names the folder the scan
// entered (it moved away, was removed or replaced); nothing while it still does.
[[nodiscard]] std::optional<std::filesystem::path>
moved_scanned_folder(const std::filesystem::path& root, const ScannedFolder& folder);

// The plain scans above over the project held open by `project` (its root, found at `root`,
// which names the files in failures): the walk starts from that opening and enters every folder
// through the folder that listed it, so a link or another folder put at `root` or at any folder's
// path meanwhile is never read. A root no longer at its place fails as TreeWriter::enter does.
[[nodiscard]] Result<ScanMap> scan_held_project_files(ProjectHandle& project,
                                                      const std::filesystem::path& root,
                                                      std::vector<std::string>& non_utf8_paths);
[[nodiscard]] Result<std::vector<std::string>>
list_held_project_files(ProjectHandle& project, const std::filesystem::path& root,
                        std::vector<std::string>& non_utf8_paths);

// A fresh isolation scan of the whole folder.
[[nodiscard]] Result<ScanMap> scan_project_files_with_hidden(const std::filesystem::path& root);

// The same over the project folder already open as `root`, found at `root_path` (which names
// the files in failures): the walk starts from this opening, so a link or another folder put at
// `root_path` is never read.
[[nodiscard]] Result<ScanMap>
scan_open_project_files_with_hidden(Folder& root, const std::filesystem::path& root_path);

// Whether scan_open_project_files_with_hidden of the open project folder `root` (found at
// `root_path`, which names the files in failures) would give exactly `expected` now, without
// building the map: fails where that scan fails. The walk starts from this opening, so a link or
// another folder put at `root_path` is never read. The paths of `expected` must come from such a
// scan of the same folder: they are taken as resolved already.
[[nodiscard]] Result<bool> project_files_with_hidden_equal(Folder& root,
                                                           const std::filesystem::path& root_path,
                                                           const ScanMap& expected);

} // namespace quillora
