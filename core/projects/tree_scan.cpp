#include "core/projects/tree_scan.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/projects/project_paths.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <utility>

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

// Where a scan begins: the folder it was asked for must be there; a subfolder may have gone.
enum class Start { Top, Subfolder };

// The walk keeps the relative path (raw bytes) of the folder it reads beside the full path.
// Where a walk puts what it finds. `unnamed`, when given, takes the paths that are not UTF-8
// (shown with U+FFFD) instead of the map, where two of them could otherwise fall on one key;
// `listed`, when given, takes each file's raw path instead of reading it into the map.
// `compared`, when given, takes each file's bytes into a comparison with the map it holds
// instead of the map.
struct ScanComparison;
struct ScanOutput {
    ScanMap* map = nullptr;
    std::vector<std::string>* unnamed = nullptr;
    std::vector<std::string>* listed = nullptr;
    ScanComparison* compared = nullptr;
};

// A scan held against a map: the files found so far and whether one of them differs. One
// buffer serves every read.
struct ScanComparison {
    const ScanMap& expected;
    std::size_t found = 0;
    bool differs = false;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::size_t(1) << 18);
};

// Reads the file the way a scan does (never through a link, a file that is no regular one
// refused) and compares its bytes with `expected`; none when there is nothing to compare with.
// The file is read to its end even once it differs, so that it fails exactly where a scan does.
Result<bool> file_matches(const std::filesystem::path& path, const Bytes* expected,
                          std::vector<std::uint8_t>& buffer) {
    auto file = TRY(File::open(path, {.links = Links::NoFollow, .blocking = Blocking::NoWait}));
    auto info = TRY(file.info());
    if (info.type != EntryType::File && info.type != EntryType::Folder)
        return failure(path.string() + " is not a regular file");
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

// Whether a failure says that the entry is not there any more: removed (or renamed) between
// being listed and being read, so that it is no part of the scan.
bool vanished(const std::string& error) {
    return error == os_error_text(ENOENT);
}

// A step on an entry that may have vanished since it was listed: its result, nothing when the
// entry is gone, or its failure.
template <class T> Result<std::optional<T>> unless_vanished(Result<T> result) {
    if (result)
        return std::optional<T>(std::move(*result));
    if (vanished(result.error()))
        return std::optional<T>();
    return std::unexpected(std::move(result.error()));
}

// `result`, its failure made to name the entry it concerns, `relative` (its raw path below the
// root): "<relative>: <text>". A message that names the entry's full path already, and one about
// the root itself (no relative path), stay as they are.
template <class T>
Result<T> naming_entry(const std::filesystem::path& full_path, std::string_view relative,
                       Result<T> result) {
    if (result || relative.empty() || result.error().find(full_path.native()) != std::string::npos)
        return result;
    return failure(lossy_utf8(relative) + ": " + result.error());
}

Status scan_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                   const std::string& relative_folder, ScanMode mode, const ScanOutput& out,
                   Start start) {
    auto opened = Folder::open(folder);
    // A subfolder removed since its parent listed it holds nothing any more.
    if (!opened && start == Start::Subfolder && vanished(opened.error()))
        return {};
    auto reader = TRY(naming_entry(folder, relative_folder, std::move(opened)));
    bool isolate = mode == ScanMode::Isolate;
    for (;;) {
        auto next = reader.next();
        if (!next && vanished(next.error())) {
            // The folder itself was removed while it was read: nothing more is in it.
            if (!reader.location())
                return {};
            continue; // an entry the listing could not tell the type of is gone
        }
        auto entry = TRY(naming_entry(folder, relative_folder, std::move(next)));
        if (!entry)
            return {};
        if (auto& stop = scan_stop(); stop && stop())
            return failure(k_shutting_down);
        std::string_view raw_name = entry->name_view();
        auto name = lossy_utf8(raw_name);
        auto full_path = folder / entry->name;
        auto kind = entry->type;
        if (entry_hook())
            entry_hook()(full_path);
        if (isolate) {
            if (is_hidden_tool_entry(name))
                continue;
            if (kind == EntryType::Link)
                return failure("Cannot isolate symbolic link: " + lossy_path_text(full_path));
        } else if (kind == EntryType::Link) {
            continue;
        }
        auto relative = relative_folder.empty() ? std::string(raw_name)
                                                : relative_folder + "/" + std::string(raw_name);
        if (kind == EntryType::Folder) {
            if ((!isolate && name.starts_with(".")) || is_one_of(name, k_tool_folders))
                continue;
            TRY(scan_folder(root, full_path, relative, mode, out, Start::Subfolder));
            continue;
        }
        // Pipes, devices and sockets are not project files and are never read (a device reads
        // without end); one that cannot even be opened fails the scan like any unreadable file.
        if (kind == EntryType::Other) {
            (void)TRY(naming_entry(
                full_path, relative,
                unless_vanished(File::open(
                    full_path, {.links = Links::NoFollow, .blocking = Blocking::NoWait}))));
            continue;
        }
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
            // A path of the compared map was resolved by the scan that made it.
            if (!expected && !TRY(unless_vanished(resolve_project_path(root, relative))))
                continue;
            if (name.ends_with(".synctex.gz") || name.ends_with(".run.xml"))
                continue;
            if (extension == "pdf") {
                auto source = full_path;
                source.replace_extension("tex");
                if (exists_following_links(source))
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
        if (out.compared) {
            // A file gone is not found: the comparison differs if the map holds it.
            auto& comparison = *out.compared;
            auto matches = TRY(naming_entry(
                full_path, relative,
                unless_vanished(file_matches(full_path, expected, comparison.buffer))));
            if (!matches)
                continue;
            if (!*matches)
                comparison.differs = true;
            ++comparison.found;
            continue;
        }
        auto bytes =
            TRY(naming_entry(full_path, relative, unless_vanished(read_file_no_follow(full_path))));
        if (bytes)
            out.map->insert_or_assign(lossy_utf8(relative), std::move(*bytes));
    }
}

// The raw relative path of `folder` under `root` ("" for the root itself).
std::string relative_start(const std::filesystem::path& root, const std::filesystem::path& folder) {
    auto relative = folder.lexically_relative(root);
    if (relative.empty() || relative == ".")
        return {};
    return relative.generic_string();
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

Status scan_project_tree(const std::filesystem::path& root, const std::filesystem::path& folder,
                         ScanMode mode, ScanMap& map) {
    return scan_folder(root, folder, relative_start(root, folder), mode, ScanOutput{&map},
                       Start::Top);
}

Result<ScanMap> scan_project_files(const std::filesystem::path& root) {
    ScanMap map;
    TRY(scan_project_tree(root, root, ScanMode::Plain, map));
    return map;
}

Result<ScanMap> scan_project_files(const std::filesystem::path& root,
                                   std::vector<std::string>& non_utf8_paths) {
    ScanMap map;
    TRY(scan_folder(root, root, {}, ScanMode::Plain, ScanOutput{&map, &non_utf8_paths},
                    Start::Top));
    return map;
}

Result<std::vector<std::string>> list_project_files(const std::filesystem::path& root,
                                                    std::vector<std::string>& non_utf8_paths) {
    std::vector<std::string> listed;
    TRY(scan_folder(root, root, {}, ScanMode::Plain, ScanOutput{nullptr, &non_utf8_paths, &listed},
                    Start::Top));
    return listed;
}

Result<ScanMap> scan_project_files_with_hidden(const std::filesystem::path& root) {
    ScanMap map;
    TRY(scan_project_tree(root, root, ScanMode::Isolate, map));
    return map;
}

Result<bool> project_files_with_hidden_equal(const std::filesystem::path& root,
                                             const ScanMap& expected) {
    ScanComparison comparison{expected};
    TRY(scan_folder(root, root, {}, ScanMode::Isolate, ScanOutput{.compared = &comparison},
                    Start::Top));
    return !comparison.differs && comparison.found == expected.size();
}

} // namespace quillora
