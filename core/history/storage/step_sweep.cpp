#include "core/history/storage/step_sweep.hpp"

#include "core/history/named_files.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/storage/object_staging.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/guarded_opens.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/json_store.hpp"

#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace quillora {

namespace {

namespace fs = std::filesystem;

// The lock file libgit2 takes to write the temporary index of a recording.
constexpr std::string_view k_temporary_index_prefix = "index.orvel-";
constexpr std::string_view k_temporary_index_lock_suffix = ".tmp.lock";
constexpr std::size_t k_reasons_shown = 3;

// A lock file a dead step made (StepMarker::make_lock), or one of a name no git makes.
struct NotedLock {
    std::vector<std::string> parts;
    std::optional<std::string> content; // none: a name no git makes, any content
    FileIdentity identity;
};
struct MarkerRecord {
    std::optional<std::int64_t> began; // seconds since the epoch
    bool objects = false;
    std::map<std::string, NotedLock> locks; // by the noted path, released ones left out
    std::vector<std::vector<std::string>> staged;
    // Why the marker is left for the user (lines acted on for nothing).
    std::vector<std::string> reasons;
};

// The parts of a noted path: plain names, the last one a lock file's; nothing for anything else.
std::optional<std::vector<std::string>> noted_parts(std::string_view text) {
    std::vector<std::string> parts;
    if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        parts.emplace_back(part);
        start = end + 1;
    }
    if (!parts.back().ends_with(".lock"))
        return std::nullopt;
    return parts;
}

// Whether `name` is one no git makes: a staged file of the marker `uuid`, or the lock of a
// recording's temporary index.
bool staged_name(std::string_view name, std::string_view uuid) {
    return !uuid.empty() && name.find(std::string(k_staged_lock_infix) + std::string(uuid) + "-") !=
                                std::string_view::npos;
}
bool own_name(std::string_view name, std::string_view uuid) {
    return staged_name(name, uuid) || (name.starts_with(k_temporary_index_prefix) &&
                                       name.ends_with(k_temporary_index_lock_suffix));
}

std::optional<std::string> text_at(const Json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}
std::optional<std::uint64_t> number_at(const Json& line, const char* key) {
    auto it = line.find(key);
    if (it == line.end() || !it->is_number_unsigned())
        return std::nullopt;
    return it->get<std::uint64_t>();
}

// Only whole lines count: a line cut by the kill is one the step had not finished noting, and
// what it would name was not made yet.
MarkerRecord parse_marker(std::string_view text, std::string_view uuid) {
    MarkerRecord record;
    std::size_t start = 0;
    int number = 0;
    for (auto end = text.find('\n'); end != std::string_view::npos;
         start = end + 1, end = text.find('\n', start)) {
        ++number;
        auto bad = [&](const std::string& why) {
            record.reasons.push_back("line " + std::to_string(number) + " " + why);
        };
        auto line = parse_json(text.substr(start, end - start));
        if (!line || !line->is_object()) {
            bad("is not a note of a history step");
            continue;
        }
        if (auto it = line->find("began"); it != line->end() && it->is_number_integer()) {
            record.began = it->get<std::int64_t>();
            continue;
        }
        if (auto it = line->find("objects"); it != line->end() && it->is_boolean()) {
            record.objects = record.objects || it->get<bool>();
            continue;
        }
        auto path = text_at(*line, "staged");
        const char* kind = "staged";
        for (const char* key : {"lock", "released"})
            if (!path && (path = text_at(*line, key)))
                kind = key;
        if (!path) {
            bad("is not a note of a history step");
            continue;
        }
        auto parts = noted_parts(*path);
        if (!parts) {
            bad("names a path outside the git folder: " + *path);
            continue;
        }
        std::string_view kind_text = kind;
        if (kind_text == "released") {
            record.locks.erase(*path);
        } else if (kind_text == "staged") {
            if (!staged_name(parts->back(), uuid)) {
                bad("names a file the step did not make: " + *path);
                continue;
            }
            record.staged.push_back(std::move(*parts));
        } else {
            auto content = text_at(*line, "content");
            auto device = number_at(*line, "device");
            auto inode = number_at(*line, "inode");
            if (content && device && inode) {
                record.locks[*path] = {std::move(*parts), std::move(content), {*device, *inode}};
            } else if (!line->contains("content") && !line->contains("inode") &&
                       own_name(parts->back(), uuid)) {
                record.locks[*path] = {std::move(*parts), std::nullopt, {}};
            } else {
                // An empty or unidentified lock file of a name git makes is never proof of ours.
                bad("names a lock file without its identity: " + *path);
            }
        }
    }
    return record;
}

const std::string& missing_text() {
    static const std::string text = os_error_text(ENOENT);
    return text;
}

enum class Walked { Removed, Absent, NotOurs, ThroughLink, Failed };

// Whether the regular file `name` of `folder` (seen as `info`) is the noted lock.
bool is_noted(const Folder& folder, const std::string& name, const FileInfo& info,
              const NotedLock& noted) {
    if (!noted.content)
        return true;
    if (info.identity() != noted.identity || info.size != noted.content->size())
        return false;
    auto file = folder.open_file(
        name.c_str(), OpenOptions{.links = Links::NoFollow, .blocking = Blocking::NoWait});
    std::string bytes;
    if (!file || !file->read_to_end(bytes))
        return false;
    auto opened = file->info();
    return opened && opened->identity() == noted.identity && bytes == *noted.content;
}

// Walks `parts` from `git`, each folder entered on its own without following a link, and removes
// the last part in its folder when `noted` says it is ours (still the same file by then).
Walked remove_noted(const Folder& git, const std::vector<std::string>& parts,
                    const NotedLock& noted) {
    auto start = git.open_folder(".");
    if (!start)
        return Walked::Failed;
    std::optional<Folder> current(std::move(*start));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto info = current->info(parts[i].c_str());
        if (!info)
            return info.error() == missing_text() ? Walked::Absent : Walked::Failed;
        if (info->type == EntryType::Link)
            return Walked::ThroughLink;
        if (info->type != EntryType::Folder)
            return Walked::Absent;
        auto inner = current->open_folder_if_real(parts[i].c_str());
        if (!inner)
            return Walked::Failed;
        if (!*inner)
            return Walked::ThroughLink;
        current.emplace(std::move(**inner));
    }
    const std::string& name = parts.back();
    auto info = current->info(name.c_str());
    if (!info)
        return info.error() == missing_text() ? Walked::Absent : Walked::Failed;
    if (info->type == EntryType::Link)
        return Walked::ThroughLink;
    if (info->type != EntryType::File || !is_noted(*current, name, *info, noted))
        return Walked::NotOurs;
    auto again = current->info(name.c_str());
    if (!again || again->identity() != info->identity())
        return Walked::NotOurs;
    return current->remove(name.c_str(), EntryType::File) ? Walked::Removed : Walked::Failed;
}

// The regular files of the open folder `folder` whose names begin with `prefix`. Other entries
// (links, sockets, pipes) are passed over without being opened.
std::vector<std::string> files_named(Folder& folder, std::string_view prefix) {
    std::vector<std::string> names;
    for (;;) {
        auto entry = folder.next();
        if (!entry || !*entry)
            return names;
        if ((*entry)->type == EntryType::File && (*entry)->name_view().starts_with(prefix))
            names.emplace_back((*entry)->name);
    }
}

// Removes the staging folder of the dead step `uuid` in "objects" (object_staging.hpp), with the
// temporaries in it: its name is the step's alone, so no other writer's file is ever taken.
// Reached through the opened "objects" folder, never through a link; nothing in it is opened.
void remove_object_temporaries(const Folder& git, std::string_view uuid) {
    auto objects = git.open_folder_if_real("objects");
    if (!objects || !*objects)
        return;
    (void)remove_object_staging(**objects, object_staging_name(uuid));
}

enum class ObjectSweep { Now, Later };

// Replaces the dead step's marker, whose lock is held, by one that notes its objects only. A
// failure keeps the marker as it was.
Status keep_objects_only(const fs::path& marker, std::int64_t began) {
    auto text = Json{{"began", began}}.dump() + "\n" + Json{{"objects", true}}.dump() + "\n";
    return replace_file_contents(
        marker, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The advisory lock of a marker still at its name; nothing while a live step holds it, or when it
// cannot be taken. A marker past the bound of its kind, refused at its opening, fails with why.
Result<std::optional<FileLock>> try_lock_marker(const fs::path& marker) {
    auto held = FileLock::try_acquire(marker);
    if (!held && held.error().find("the bound of") != std::string::npos)
        return failure(held.error());
    if (!held || !*held || !(*held)->still_names(marker))
        return std::optional<FileLock>();
    return std::optional<FileLock>(std::move(**held));
}

// Whether a live step holds one of `markers`.
bool any_live_step(const std::vector<fs::path>& markers) {
    for (const auto& marker : markers)
        if (auto held = FileLock::try_acquire(marker); held && !*held)
            return true;
    return false;
}

// The marker's text, read from the regular file `name` of `git` without following a link or
// waiting on a pipe; nothing when it cannot be read. A marker past the bound of its kind is not
// read: it fails with why, and is left for the user.
Result<std::optional<std::string>> marker_text(const Folder& git, const std::string& name) {
    auto file = git.open_file(name.c_str(),
                              OpenOptions{.links = Links::NoFollow, .blocking = Blocking::NoWait});
    if (!file && file.error().find("the bound of") != std::string::npos)
        return failure(file.error());
    if (!file)
        return std::optional<std::string>();
    auto info = file->info();
    if (info && info->type == EntryType::File && info->size > k_large_git_file_bound)
        return failure("larger than " + std::to_string(k_large_git_file_bound) +
                       " bytes, the bound of a step marker");
    std::string text;
    if (!info || info->type != EntryType::File || !file->read_to_end(text))
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(text));
}

// `objects`: whether the object temporaries the dead step may have left can go now. While a live
// step writes objects, its temporaries are as recent as the dead one's: the marker is kept then,
// and the temporaries are left to a later sweep. Gives why the marker is left for the user, if it
// is.
std::optional<std::string> sweep_marker(const Folder& git, const fs::path& folder,
                                        const std::string& name, ObjectSweep objects) {
    auto marker = folder / name;
    auto locked = try_lock_marker(marker);
    if (!locked)
        return locked.error();
    auto& held = *locked;
    if (!held)
        return std::nullopt;
    auto text = marker_text(git, name);
    if (!text)
        return text.error();
    if (!*text)
        return std::nullopt;
    auto record = parse_marker(
        **text, std::string_view(name).substr(std::string_view(k_step_marker_prefix).size()));
    bool settled = true;
    auto walk = [&](const std::vector<std::string>& parts, const NotedLock& noted) {
        switch (remove_noted(git, parts, noted)) {
        case Walked::ThroughLink: {
            std::string path;
            for (const auto& part : parts)
                path += (path.empty() ? "" : "/") + part;
            record.reasons.push_back("names a path through a link: " + path);
            break;
        }
        case Walked::Failed:
            settled = false;
            break;
        default:
            break;
        }
    };
    // The lock files first: while a staged file stays, no other file can take its identity.
    for (const auto& [path, noted] : record.locks)
        walk(noted.parts, noted);
    for (const auto& parts : record.staged)
        walk(parts, NotedLock{parts, std::nullopt, {}});
    if (record.objects && record.began) {
        if (objects == ObjectSweep::Now) {
            remove_object_temporaries(
                git, std::string_view(name).substr(std::string_view(k_step_marker_prefix).size()));
        } else {
            // Kept for its temporaries only: once its lock files are dealt with, the marker
            // names them no more.
            if (settled && record.reasons.empty() &&
                (!record.locks.empty() || !record.staged.empty()))
                (void)keep_objects_only(marker, *record.began);
            settled = false;
        }
    }
    if (!record.reasons.empty()) {
        std::string why;
        for (std::size_t i = 0; i < record.reasons.size() && i < k_reasons_shown; ++i)
            why += (i ? "; " : "") + record.reasons[i];
        if (record.reasons.size() > k_reasons_shown)
            why += "; and " + std::to_string(record.reasons.size() - k_reasons_shown) + " more";
        return why;
    }
    if (settled && held->still_names(marker))
        (void)git.remove(name.c_str(), EntryType::File);
    return std::nullopt;
}

// `allowed`: Now only under the history lock.
std::vector<std::string> sweep_steps_in(const fs::path& folder, const fs::path& shown,
                                        ObjectSweep allowed) {
    std::vector<std::string> left;
    // The handle path of a held git folder is a link itself: followed here, and nowhere below.
    auto git = Folder::open(folder, Links::Follow);
    if (!git)
        return left;
    std::vector<std::string> names;
    {
        auto listing = git->open_folder(".");
        if (!listing)
            return left;
        names = files_named(*listing, k_step_marker_prefix);
    }
    std::vector<fs::path> markers;
    for (const auto& name : names)
        markers.push_back(folder / name);
    auto objects = allowed == ObjectSweep::Now && !any_live_step(markers) ? ObjectSweep::Now
                                                                          : ObjectSweep::Later;
    const fs::path& named = shown.empty() ? folder : shown;
    for (const auto& name : names)
        if (auto why = sweep_marker(*git, folder, name, objects))
            left.push_back((named / name).string() +
                           ": a dead history step's marker, left for the user: " + *why);
    return left;
}

} // namespace

fs::path common_git_folder(git_repository* repo) {
    const char* common = git_repository_commondir(repo);
    return fs::path(common ? common : git_repository_path(repo)).lexically_normal();
}

std::vector<std::string> sweep_dead_steps(const fs::path& folder, const fs::path& shown) {
    return sweep_steps_in(folder, shown, ObjectSweep::Later);
}

std::vector<std::string> sweep_dead_steps(git_repository* repo) {
    return sweep_dead_steps(common_git_folder(repo));
}

std::vector<std::string> sweep_dead_steps(const HistoryGuard&, const fs::path& folder,
                                          const fs::path& shown) {
    return sweep_steps_in(folder, shown, ObjectSweep::Now);
}

std::vector<std::string> sweep_dead_steps(const HistoryGuard& held, git_repository* repo) {
    return sweep_dead_steps(held, common_git_folder(repo));
}

namespace {

// Whether the common git folder `folder` holds a step marker (false when it cannot be listed).
bool holds_step_markers(const fs::path& folder) {
    auto git = Folder::open(folder, Links::Follow);
    if (!git)
        return false;
    auto listing = git->open_folder(".");
    return listing && !files_named(*listing, k_step_marker_prefix).empty();
}

} // namespace

void sweep_project_dead_steps(const fs::path& project, HistoryStop stop) {
    // Most repositories hold no marker: those are left unopened, and so is a repository that many
    // projects share, once the first of them has swept it.
    auto folders = find_git_folders(project);
    if (!folders || !holds_step_markers(folders->common))
        return;
    auto held = lock_history(project, stop);
    if (!held)
        return;
    auto repo = open_history_repo(project);
    if (!repo)
        return;
    // The git folder as git finds it (a `.git` link of the user's own layout followed), held
    // open for the sweep, which goes through it alone.
    auto common = common_git_folder(repo->get());
    auto git = Folder::open(common, Links::Follow);
    if (!git)
        return;
    auto left = sweep_dead_steps(*held, git->handle_path(), common);
    if (!left.empty())
        set_history_warning(*held, project, left_markers_warning(left));
}

std::string left_markers_warning(const std::vector<std::string>& texts) {
    std::string warning;
    for (const auto& text : texts)
        warning += (warning.empty() ? "" : "; ") + text;
    return warning;
}

} // namespace quillora
