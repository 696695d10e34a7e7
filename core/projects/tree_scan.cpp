#include "core/projects/tree_scan.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/memory_account.hpp"
#include "platform/runtime/run_spread.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace quillora {

namespace {

constexpr std::array<std::string_view, 5> k_tool_folders = {"env", "venv", "target", "__pycache__",
                                                            "node_modules"};
constexpr std::array<std::string_view, 6> k_hidden_tool_entries = {
    ".git", ".env", ".venv", ".orvel", ".codexorvel", ".claudeorvel"};
constexpr std::array<std::string_view, 13> k_output_extensions = {
    "aux", "log", "out", "toc", "lof",     "lot",        "fls",
    "blg", "bbl", "bcf", "pyc", "synctex", "fdb_latexmk"};

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
    for (auto candidate : names) {
        if (candidate == name)
            return true;
    }
    return false;
}

bool is_hidden_tool_entry(std::string_view name) {
    return is_one_of(name, k_hidden_tool_entries) || name.starts_with(".env.");
}

} // namespace

bool is_isolation_excluded_name(std::string_view name) {
    return is_hidden_tool_entry(name) || is_one_of(name, k_tool_folders);
}

namespace {

// The text after the last ".", when the name has a dot that is not its first character.
std::string_view extension_of(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return {};
    return name.substr(dot + 1);
}

// The walk keeps the relative path (raw bytes) of the folder it reads beside the full path.
// Where a walk puts what it finds. `unnamed`, when given, takes the paths that are not UTF-8
// (shown with U+FFFD) instead of the map, where two of them could otherwise fall on one key;
// `listed`, when given, takes each file's raw path instead of reading it into the map.
// `compared`, when given, takes each file's bytes into a comparison with the map it holds
// instead of the map. `entered`, when given, takes every folder the walk entered. `visit`, when
// given, takes each file where `listed` would; `folder_done`, when given, each folder once its
// listing has ended.
struct ScanComparison;
struct CanonicalRoot;
struct SplitReads;
struct ScanOutput {
    ScanMap* map = nullptr;
    std::vector<std::string>* unnamed = nullptr;
    std::vector<std::string>* listed = nullptr;
    ScanComparison* compared = nullptr;
    std::vector<ScannedFolder>* entered = nullptr;
    const ScanVisitor* visit = nullptr;
    const ScanFolderDone* folder_done = nullptr;
    const ScanNestedRepository* nested = nullptr;
    CanonicalRoot* canonical_root = nullptr; // set by scan_folder
    SplitReads* split = nullptr;             // when given, the map takes only the files it admits
};

// What a split scan reads whole: a file within k_whole_read_bytes, while the files read so far
// and it fit in k_read_files_bytes and beside what the process's memory account counts (taken
// there without waiting). The others are left unread, their paths noted. Safe on several threads.
struct SplitReads {
    std::mutex lock;
    MemoryAccount::Charge room;
    std::uint64_t held = 0;
    std::vector<std::string> unread;

    bool admit(std::uint64_t size) {
        if (size > k_whole_read_bytes)
            return false;
        std::lock_guard locked(lock);
        if (held + size > k_read_files_bytes)
            return false;
        if (!MemoryAccount::process().try_count_more(room, static_cast<std::size_t>(size),
                                                     MemoryAccount::Kind::Answer))
            return false;
        held += size;
        return true;
    }
};

// Whether the open `folder` holds its own repository: a ".git" entry that is a folder, a file
// or a link (git follows a link there).
bool holds_git_entry(const Folder& folder) {
    auto info = folder.info(".git");
    return info && (info->type == EntryType::Folder || info->type == EntryType::File ||
                    info->type == EntryType::Link);
}

// The root's canonical form, found once per scan, when a path first needs it: the paths a scan
// takes are checked against it (their length below it). A scan that holds the root open takes it
// from that opening, wherever the folder is now: the root's path may name another folder, a link
// or nothing at all by then, and the files read are those of the open folder.
struct CanonicalRoot {
    const Folder* held = nullptr;
    std::optional<Result<std::filesystem::path>> found;

    const Result<std::filesystem::path>& of(const std::filesystem::path& root) {
        if (!found)
            found.emplace(held ? held->location() : canonical_path(root));
        return *found;
    }
};

// A scan held against a map: the files found so far and whether one of them differs. One
// buffer serves every read.
struct ScanComparison {
    const ScanMap& expected;
    // The paths whose files are compared by the SHA-1 of their bytes (their entries in
    // `expected` stand in for them).
    const std::map<std::string, std::string>* hashed = nullptr;
    std::size_t found = 0;
    bool differs = false;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::size_t(1) << 18);
};

// Reads the entry `name` of `folder` the way a scan does (never through a link, a file that is
// no regular one refused) and compares its bytes with `expected`; none when there is nothing to
// compare with. The file is read to its end even once it differs, so that it fails exactly where
// a scan does.
Result<bool> file_matches(const Folder& folder, const char* name, const std::filesystem::path& path,
                          const Bytes* expected, std::vector<std::uint8_t>& buffer,
                          const std::string* hashed = nullptr) {
    auto file =
        TRY(folder.open_file(name, {.links = Links::NoFollow, .blocking = Blocking::NoWait}));
    auto info = TRY(file.info());
    if (info.type != EntryType::File && info.type != EntryType::Folder)
        return failure(path.string() + " is not a regular file");
    if (hashed) {
        Sha1Stream hash;
        for (;;) {
            auto count = TRY(file.read_some(buffer));
            if (count == 0)
                break;
            hash.update(buffer.data(), count);
        }
        return hash.finish_hex() == *hashed;
    }
    bool same = expected != nullptr;
    std::size_t offset = 0;
    for (;;) {
        auto count = TRY(file.read_some(buffer));
        if (count == 0)
            break;
        if (same) {
            same = offset + count <= expected->size() &&
                   std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count),
                              expected->begin() + static_cast<std::ptrdiff_t>(offset));
        }
        offset += count;
    }
    return same && offset == expected->size();
}

// The stop of the innermost ScanStop of this thread; empty outside one.
std::function<bool()>& scan_stop() {
    thread_local std::function<bool()> raised;
    return raised;
}

std::function<void(const std::filesystem::path&)>& entry_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

// What became of an entry between being listed and being taken: the entries are reached through
// the folder that listed them, so "gone" means gone from that folder (removed or renamed), and
// a file that is a folder or a link by now is no longer the file that was listed.
enum class Taken { Gone, Link };

std::optional<Taken> taken_otherwise(const std::string& error) {
    if (error == os_error_text(ENOENT) || error == os_error_text(EISDIR))
        return Taken::Gone;
    if (error == os_error_text(ELOOP))
        return Taken::Link;
    return std::nullopt;
}

// A failure that remains, naming the entry it is about.
std::string about(const std::filesystem::path& path, const std::string& error) {
    return lossy_path_text(path) + ": " + error;
}

// A step on an entry that may have gone (or changed its kind) since it was listed: its result;
// nothing when the entry is gone; the link refusal of isolation mode for an entry that is a link
// now; otherwise its failure, naming the entry.
template <class T>
Result<std::optional<T>> unless_vanished(Result<T> result, const std::filesystem::path& path,
                                         ScanMode mode) {
    if (result)
        return std::optional<T>(std::move(*result));
    auto taken = taken_otherwise(result.error());
    if (taken == Taken::Link && mode == ScanMode::Isolate)
        return failure("Cannot isolate symbolic link: " + lossy_path_text(path));
    if (taken)
        return std::optional<T>();
    return failure(about(path, result.error()));
}

Status scan_entries(const std::filesystem::path& root, Folder& folder,
                    const std::filesystem::path& path, const std::string& relative_folder,
                    ScanMode mode, const ScanOutput& out);

// A file of the folder being listed, to be read into the map once its listing has ended.
struct PendingFile {
    std::string name;     // its name in the folder
    std::string relative; // its path from the root
};

// Reads the folder's listed files into `map` through the folder's handle, as a scan reads each
// (a file gone since it was listed is passed over); a folder of many files is read over several
// threads, each asking the scan's stop before each file. The failure of the first failing file,
// in listing order, once all are read.
Status read_pending_files(const Folder& folder, const std::filesystem::path& path, ScanMode mode,
                          std::vector<PendingFile> pending, const ScanOutput& out) {
    // Fewer files than this are read on the scanning thread.
    constexpr std::size_t k_files_worth_spreading = 16;
    // The stop is this thread's: the threads that read take it along.
    const auto stop = scan_stop();
    std::vector<std::optional<Bytes>> contents(pending.size());
    // Of a split scan: the files listed that it left unread.
    std::vector<char> unread(pending.size(), 0);
    SplitReads* split = out.split;
    TRY(run_spread(
        pending.size(), [](std::size_t) -> std::uint64_t { return 1; },
        [&](std::size_t at) -> Status {
            if (stop && stop())
                return failure(k_shutting_down);
            auto file_path = path / pending[at].name;
            const char* name = pending[at].name.c_str();
            if (!split) {
                contents[at] =
                    TRY(unless_vanished(read_file_in(folder, name, file_path), file_path, mode));
                return {};
            }
            auto read = TRY(unless_vanished(
                read_file_in_if(folder, name, file_path,
                                [split](std::uint64_t size) { return split->admit(size); }),
                file_path, mode));
            if (read && !*read)
                unread[at] = 1;
            else if (read)
                contents[at] = std::move(**read);
            return {};
        },
        k_files_worth_spreading));
    for (std::size_t at = 0; at < pending.size(); ++at) {
        if (contents[at])
            out.map->insert_or_assign(lossy_utf8(pending[at].relative), std::move(*contents[at]));
        else if (unread[at])
            split->unread.push_back(std::move(pending[at].relative));
    }
    return {};
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Scans the open `folder`, found at `path` when it was entered, whose relative path is
// `relative_folder`, noting it in `out.entered` when asked.
Status scan_open_folder(const std::filesystem::path& root, Folder& folder,
                        const std::filesystem::path& path, const std::string& relative_folder,
                        ScanMode mode, const ScanOutput& out) {
    auto listed = [&]() -> Status {
        TRY(scan_entries(root, folder, path, relative_folder, mode, out));
        if (out.folder_done && *out.folder_done)
            TRY((*out.folder_done)(folder));
        return {};
    };
    if (!out.entered)
        return listed();
    auto before = folder.own_info();
    if (!before)
        return failure(about(path, before.error()));
    auto index = out.entered->size();
    out.entered->push_back(ScannedFolder{relative_folder, before->identity(), before->modified});
    TRY(listed());
    auto after = folder.own_info();
    if (!after)
        return failure(about(path, after.error()));
    (*out.entered)[index].changed_while_listed = !same_time(before->modified, after->modified);
    return {};
}

// The entries of the open folder, as scan_entries takes them; the files to read into the map
// are left in `pending` until the listing ends.
Status list_entries(const std::filesystem::path& root, Folder& folder,
                    const std::filesystem::path& path, const std::string& relative_folder,
                    ScanMode mode, const ScanOutput& out, std::vector<PendingFile>& pending);

// The entries of the open folder, as scan_open_folder takes them. A failure met while they are
// listed comes after the files listed before it: those are read first, and the first of them
// that fails is the failure, as when each file was read where it was listed.
Status scan_entries(const std::filesystem::path& root, Folder& folder,
                    const std::filesystem::path& path, const std::string& relative_folder,
                    ScanMode mode, const ScanOutput& out) {
    std::vector<PendingFile> pending;
    auto listed = list_entries(root, folder, path, relative_folder, mode, out, pending);
    if (!listed && !pending.empty() && listed.error() != k_shutting_down)
        TRY(read_pending_files(folder, path, mode, std::move(pending), out));
    return listed;
}

Status list_entries(const std::filesystem::path& root, Folder& folder,
                    const std::filesystem::path& path, const std::string& relative_folder,
                    ScanMode mode, const ScanOutput& out, std::vector<PendingFile>& pending) {
    bool isolate = mode == ScanMode::Isolate;
    bool held_to_rules = false; // a file of this folder was checked against the path rules
    for (;;) {
        auto next = folder.next();
        if (!next && taken_otherwise(next.error()) == Taken::Gone) {
            // The folder itself was removed while it was read: nothing more is in it.
            if (!folder.location()) {
                if (!pending.empty())
                    TRY(read_pending_files(folder, path, mode, std::exchange(pending, {}), out));
                return {};
            }
            continue; // an entry the listing could not tell the type of is gone
        }
        if (!next)
            return failure(about(path, next.error()));
        auto entry = *next;
        if (!entry) {
            if (!pending.empty())
                TRY(read_pending_files(folder, path, mode, std::exchange(pending, {}), out));
            // Its files were read through the folder's handle: the folder must still be reached
            // from the root without a link, as their paths must. One check a folder, once its
            // files are read, refuses a folder swapped for a link while it was read.
            if (held_to_rules && !relative_folder.empty()) {
                auto resolved = resolve_project_path(root, relative_folder);
                if (!resolved && taken_otherwise(resolved.error()) != Taken::Gone)
                    return std::unexpected(std::move(resolved.error()));
            }
            return {};
        }
        if (auto& stop = scan_stop(); stop && stop())
            return failure(k_shutting_down);
        const char* entry_name = entry->name;
        std::string_view raw_name = entry->name_view();
        auto name = lossy_utf8(raw_name);
        // Joined only where it is used (a folder entered, a file read, a failure): a listing
        // of many files names none of them by its full path.
        auto full_path = [&path, entry_name] { return path / entry_name; };
        auto kind = entry->type;
        if (entry_hook())
            entry_hook()(full_path());
        if (isolate) {
            if (is_hidden_tool_entry(name))
                continue;
            if (kind == EntryType::Link)
                return failure("Cannot isolate symbolic link: " + lossy_path_text(full_path()));
        } else if (kind == EntryType::Link) {
            continue;
        }
        auto relative = relative_folder.empty() ? std::string(raw_name)
                                                : relative_folder + "/" + std::string(raw_name);
        if (kind == EntryType::Folder) {
            if ((!isolate && name.starts_with(".")) || is_one_of(name, k_tool_folders))
                continue;
            // Entered through this folder: one gone from it holds nothing; one that is a link
            // or a file by now is not the folder that was listed.
            auto folder_path = full_path();
            auto opened =
                TRY(unless_vanished(folder.open_folder_if_real(entry_name), folder_path, mode));
            if (!opened || !*opened)
                continue;
            if (out.nested && *out.nested && holds_git_entry(**opened) &&
                !TRY((*out.nested)(relative)))
                continue;
            TRY(scan_open_folder(root, **opened, folder_path, relative, mode, out));
            continue;
        }
        // Pipes, devices and sockets are not project files: passed over without being opened
        // (a socket cannot be opened at all, a device reads without end).
        if (kind == EntryType::Other)
            continue;
        // What an atomic write killed half-way left behind is ours, never a project file.
        if (is_atomic_temporary_name(raw_name))
            continue;
        auto extension = extension_of(name);
        const Bytes* expected = nullptr;
        if (out.compared) {
            auto found = out.compared->expected.find(relative);
            if (found != out.compared->expected.end())
                expected = &found->second;
        }
        if (isolate) {
            if (!is_valid_utf8(relative))
                return failure("Non-UTF-8 workspace path");
            // A path of the compared map was checked by the scan that made it. Any other is
            // held to the project's path rules; being found by this walk, which never follows a
            // link, it needs no check of links on its way (its folder's is checked once).
            if (!expected) {
                CanonicalRoot own;
                auto checked = check_walked_project_path(
                    (out.canonical_root ? *out.canonical_root : own).of(root), relative);
                if (!checked && taken_otherwise(checked.error()) != Taken::Gone)
                    return std::unexpected(std::move(checked.error()));
                if (!checked)
                    continue; // the project folder was removed, emptied first
                held_to_rules = true;
            }
            if (name.ends_with(".synctex.gz") || name.ends_with(".run.xml"))
                continue;
            if (extension == "pdf") {
                // Looked for in the very folder that listed the PDF, not along the root's path.
                auto source = std::filesystem::path(entry_name).replace_extension("tex");
                if (exists_following_links(folder.handle_path() / source))
                    continue;
            }
        }
        if (is_one_of(extension, k_output_extensions))
            continue;
        if (out.unnamed && !is_valid_utf8(relative)) {
            out.unnamed->push_back(lossy_utf8(relative));
            continue;
        }
        if (out.listed) {
            out.listed->push_back(std::move(relative));
            continue;
        }
        if (out.visit) {
            TRY((*out.visit)(folder, entry_name, std::move(relative)));
            continue;
        }
        if (out.compared) {
            // A file gone is not found: the comparison differs if the map holds it.
            auto& comparison = *out.compared;
            auto file_path = full_path();
            const std::string* hashed = nullptr;
            if (expected && comparison.hashed) {
                auto id = comparison.hashed->find(relative);
                if (id != comparison.hashed->end())
                    hashed = &id->second;
            }
            auto matches = TRY(unless_vanished(
                file_matches(folder, entry_name, file_path, expected, comparison.buffer, hashed),
                file_path, mode));
            if (!matches)
                continue;
            if (!*matches)
                comparison.differs = true;
            ++comparison.found;
            continue;
        }
        pending.push_back({std::string(raw_name), std::move(relative)});
    }
}

// Scans the folder at `root`, which must be there (a failure to open it is the system's text),
// from one opening of that path: for a folder no command holds as a project.
Status scan_folder(const std::filesystem::path& root, ScanMode mode, const ScanOutput& out) {
    // Never through a link standing at the folder's own path: the scan would read another tree.
    auto opened = Folder::open(root, Links::NoFollow);
    if (!opened) {
        if (opened.error().ends_with(k_folder_link_text))
            return failure(root.native() + ": " + ProjectHandle::k_project_folder_is_link);
        return std::unexpected(std::move(opened.error()));
    }
    CanonicalRoot canonical{&*opened};
    ScanOutput with_root = out;
    with_root.canonical_root = &canonical;
    return scan_open_folder(root, *opened, root, {}, mode, with_root);
}

} // namespace

ScanStop::ScanStop(std::function<bool()> raised)
    : m_previous(std::exchange(scan_stop(), std::move(raised))) {}

ScanStop::~ScanStop() {
    scan_stop() = std::move(m_previous);
}

void set_scan_entry_hook(std::function<void(const std::filesystem::path& path)> hook) {
    entry_hook() = std::move(hook);
}

Status visit_project_files(Folder& root, const std::filesystem::path& root_path,
                           std::vector<std::string>& non_utf8_paths,
                           std::vector<ScannedFolder>& entered, const ScanVisitor& visit,
                           const ScanFolderDone& done, const ScanNestedRepository& nested) {
    ScanOutput out{.unnamed = &non_utf8_paths,
                   .entered = &entered,
                   .visit = &visit,
                   .folder_done = &done,
                   .nested = &nested};
    return scan_open_folder(root_path, root, root_path, {}, ScanMode::Plain, out);
}

std::optional<std::filesystem::path> moved_scanned_folder(const std::filesystem::path& root,
                                                          const ScannedFolder& folder) {
    auto path = folder.path.empty() ? root : root / folder.path;
    // The root is taken as its path names it, a link there followed; a folder below it never.
    auto there = file_info(path, folder.path.empty() ? Links::Follow : Links::NoFollow);
    if (there && there->type == EntryType::Folder && there->identity() == folder.identity)
        return std::nullopt;
    return path;
}

namespace {

// The root folder of the held project, listed afresh.
Result<Folder> held_root(ProjectHandle& project) {
    TRY(project.enter_existing(""));
    return project.current_folder();
}

Status scan_held(ProjectHandle& project, const std::filesystem::path& root, const ScanOutput& out) {
    auto folder = TRY(held_root(project));
    CanonicalRoot canonical{&folder};
    ScanOutput with_root = out;
    with_root.canonical_root = &canonical;
    return scan_open_folder(root, folder, root, {}, ScanMode::Plain, with_root);
}

} // namespace

Result<ScanMap> scan_held_project_files(ProjectHandle& project, const std::filesystem::path& root,
                                        std::vector<std::string>& non_utf8_paths) {
    ScanMap map;
    TRY(scan_held(project, root, ScanOutput{&map, &non_utf8_paths}));
    return map;
}

Result<ScanMap> scan_held_project_files(ProjectHandle& project, const std::filesystem::path& root,
                                        std::vector<std::string>& non_utf8_paths,
                                        const ScanNestedRepository& nested) {
    ScanMap map;
    ScanOutput out{&map, &non_utf8_paths};
    out.nested = &nested;
    TRY(scan_held(project, root, out));
    return map;
}

Result<ScanMap> scan_held_project_files(ProjectHandle& project, const std::filesystem::path& root) {
    ScanMap map;
    TRY(scan_held(project, root, ScanOutput{&map}));
    return map;
}

Result<std::vector<std::string>> list_held_project_files(ProjectHandle& project,
                                                         const std::filesystem::path& root,
                                                         std::vector<std::string>& non_utf8_paths) {
    std::vector<std::string> listed;
    TRY(scan_held(project, root, ScanOutput{nullptr, &non_utf8_paths, &listed}));
    return listed;
}

Result<ScanMap> scan_open_project_files_with_hidden(Folder& root,
                                                    const std::filesystem::path& root_path) {
    ScanMap map;
    CanonicalRoot canonical{&root};
    ScanOutput out{&map};
    out.canonical_root = &canonical;
    TRY(scan_open_folder(root_path, root, root_path, {}, ScanMode::Isolate, out));
    return map;
}

Result<ScanMap> scan_held_project_files_with_hidden(ProjectHandle& project,
                                                    const std::filesystem::path& root) {
    auto folder = TRY(held_root(project));
    return scan_open_project_files_with_hidden(folder, root);
}

Result<SplitScan> scan_open_project_files_split(Folder& root,
                                                const std::filesystem::path& root_path) {
    SplitScan scan;
    SplitReads split;
    CanonicalRoot canonical{&root};
    ScanOutput out{&scan.read};
    out.canonical_root = &canonical;
    out.split = &split;
    TRY(scan_open_folder(root_path, root, root_path, {}, ScanMode::Isolate, out));
    scan.unread = std::move(split.unread);
    std::sort(scan.unread.begin(), scan.unread.end());
    scan.room = std::move(split.room);
    return scan;
}

Result<SplitScan> scan_held_project_files_split(ProjectHandle& project,
                                                const std::filesystem::path& root) {
    auto folder = TRY(held_root(project));
    return scan_open_project_files_split(folder, root);
}

Result<std::optional<File>> open_unread_file(TreeWriter& tree, const std::filesystem::path& root,
                                             const std::string& relative) {
    auto shown = root / relative;
    auto entered = enter_folder_of(tree, relative, MissingFolders::Existing);
    if (!entered)
        return failure(about(shown, entered.error()));
    if (!*entered)
        return std::optional<File>();
    const std::string& name = **entered;
    auto folder = tree.current_folder();
    if (!folder)
        return failure(about(shown, folder.error()));
    auto file = TRY(unless_vanished(
        folder->open_file(name.c_str(), {.links = Links::NoFollow, .blocking = Blocking::NoWait}),
        shown, ScanMode::Isolate));
    if (!file)
        return std::optional<File>();
    auto info = file->info();
    if (!info)
        return failure(about(shown, info.error()));
    // A folder by now is gone as a file, as a scan finds it.
    if (info->type == EntryType::Folder)
        return std::optional<File>();
    if (info->type != EntryType::File)
        return failure(lossy_path_text(shown) + " is not a regular file");
    return file;
}

Result<ScanMap> scan_workspace_files(const std::filesystem::path& root) {
    ScanMap map;
    TRY(scan_folder(root, ScanMode::Plain, ScanOutput{&map}));
    return map;
}

Result<ScanMap> scan_workspace_files_with_hidden(const std::filesystem::path& root) {
    ScanMap map;
    TRY(scan_folder(root, ScanMode::Isolate, ScanOutput{&map}));
    return map;
}

Status visit_workspace_files_with_hidden(const std::filesystem::path& root,
                                         const ScanVisitor& visit) {
    return scan_folder(root, ScanMode::Isolate, ScanOutput{.visit = &visit});
}

Result<bool> project_files_with_hidden_equal(Folder& root, const std::filesystem::path& root_path,
                                             const ScanMap& expected,
                                             const std::map<std::string, std::string>* hashed) {
    ScanComparison comparison{expected, hashed};
    CanonicalRoot canonical{&root};
    ScanOutput out{.compared = &comparison, .canonical_root = &canonical};
    TRY(scan_open_folder(root_path, root, root_path, {}, ScanMode::Isolate, out));
    return !comparison.differs && comparison.found == expected.size();
}

} // namespace quillora
