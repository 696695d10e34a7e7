#include "core/history/step_marker.hpp"

#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/json_store.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_object_temporary_prefix = "tmp_object_git2_";
constexpr int k_marker_attempts = 3;

// What a dead step's marker says it may have left.
struct NotedLock {
    std::string relative;
    std::optional<std::string> content;
    EmptyLock empty = EmptyLock::Ours; // a line without "exact" (also an older marker's)
};
struct MarkerRecord {
    std::optional<std::int64_t> began; // seconds since the epoch
    std::vector<NotedLock> locks;
    bool objects = false;
};

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string json_line(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Only whole lines count: a line cut by the kill is one the step had not finished noting, and
// the lock file it would name was not made yet.
MarkerRecord parse_marker(std::string_view text) {
    MarkerRecord record;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string_view::npos;
         start = end + 1, end = text.find('\n', start)) {
        auto line = parse_json(text.substr(start, end - start));
        if (!line || !line->is_object())
            continue;
        if (auto it = line->find("began"); it != line->end() && it->is_number_integer())
            record.began = it->get<std::int64_t>();
        if (auto it = line->find("objects"); it != line->end() && it->is_boolean())
            record.objects = record.objects || it->get<bool>();
        auto lock = line->find("lock");
        if (lock == line->end() || !lock->is_string())
            continue;
        NotedLock noted{lock->get<std::string>(), std::nullopt, EmptyLock::Ours};
        if (auto it = line->find("content"); it != line->end() && it->is_string())
            noted.content = it->get<std::string>();
        if (auto it = line->find("exact"); it != line->end() && it->is_boolean() && it->get<bool>())
            noted.empty = EmptyLock::NotOurs;
        record.locks.push_back(std::move(noted));
    }
    return record;
}

// A path the marker may name: below the folder, plain names only, a lock file's.
std::optional<fs::path> noted_path(const fs::path& folder, const std::string& relative) {
    fs::path path(relative);
    if (relative.empty() || !path.is_relative() || !path.filename().string().ends_with(".lock"))
        return std::nullopt;
    for (const auto& part : path)
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
    return folder / path;
}

// Whether the lock file (a regular file, not followed) is the one the dead step noted: empty
// (unless noted as never empty), or the content noted, or any content when none was noted.
bool is_noted_lock(const fs::path& path, const FileInfo& info, const NotedLock& noted) {
    if (info.type != EntryType::File)
        return false;
    if (info.size == 0)
        return noted.empty == EmptyLock::Ours;
    const auto& content = noted.content;
    if (!content)
        return true;
    if (info.size != content->size())
        return false;
    auto file = open_regular_file(path, Links::NoFollow);
    std::string bytes;
    if (!file || !file->read_to_end(bytes))
        return false;
    return bytes == *content;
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

// Removes libgit2's object temporaries last written since `began` (a second earlier, for the
// clock's rounding): those of the dead step. Git's own command line never makes such names.
// Listed and removed through the opened "objects" folder, never entered through a link; only
// regular files are looked at (nothing else is opened).
void remove_object_temporaries(const fs::path& folder, std::int64_t began) {
    auto git = Folder::open(folder); // the held folder's handle path is a link itself
    if (!git)
        return;
    auto objects = git->open_folder_if_real("objects");
    if (!objects || !*objects)
        return;
    for (const auto& name : files_named(**objects, k_object_temporary_prefix)) {
        auto info = (*objects)->info(name.c_str());
        if (info && info->type == EntryType::File && info->modified.tv_sec >= began - 1)
            (void)(*objects)->remove(name.c_str(), EntryType::File);
    }
}

enum class ObjectSweep { Now, Later };

// Replaces the dead step's marker, whose lock is held, by one that notes its objects only. A
// failure keeps the marker as it was.
Status keep_objects_only(const fs::path& marker, std::int64_t began) {
    auto text = json_line(Json{{"began", began}}) + json_line(Json{{"objects", true}});
    return replace_file_contents(
        marker, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The advisory lock of a marker still at its name; nothing while a live step holds it.
std::optional<FileLock> try_lock_marker(const fs::path& marker) {
    auto held = FileLock::try_acquire(marker);
    if (!held || !*held || !(*held)->still_names(marker))
        return std::nullopt;
    return std::move(**held);
}

// Whether a live step holds one of `markers`.
bool any_live_step(const std::vector<fs::path>& markers) {
    for (const auto& marker : markers)
        if (auto held = FileLock::try_acquire(marker); held && !*held)
            return true;
    return false;
}

// `objects`: whether the object temporaries the dead step may have left can go now. While a live
// step writes objects, its temporaries are as recent as the dead one's: the marker is kept then,
// and the temporaries are left to a later sweep.
void sweep_marker(const fs::path& folder, const fs::path& marker, ObjectSweep objects) {
    auto held = try_lock_marker(marker);
    if (!held)
        return;
    auto text = read_file_text(marker);
    if (!text)
        return;
    auto record = parse_marker(*text);
    bool settled = true;
    for (const auto& noted : record.locks) {
        auto path = noted_path(folder, noted.relative);
        if (!path)
            continue;
        auto info = file_info_if_present(*path, Links::NoFollow);
        if (!info) {
            settled = false;
            continue;
        }
        if (!*info || !is_noted_lock(*path, **info, noted))
            continue;
        if (!remove_file(*path))
            settled = false;
    }
    if (record.objects && record.began) {
        if (objects == ObjectSweep::Now) {
            remove_object_temporaries(folder, *record.began);
        } else {
            // Kept for its temporaries only: once its lock files are dealt with, the marker
            // names them no more. A later sweep would otherwise take the same names, made by then
            // by a live step or a live git, for this dead step's.
            if (settled && !record.locks.empty())
                (void)keep_objects_only(marker, *record.began);
            settled = false;
        }
    }
    if (settled && held->still_names(marker))
        (void)remove_file(marker);
}

// Whether anything stands at `relative` (plain names) below `folder` (the held git folder's
// handle path, or the common git folder's path), each folder on the way entered without
// following a link. A link on the way, or what cannot be examined, counts as present: nothing
// behind it is ever noted as this step's.
bool entry_present_below(const fs::path& folder, const fs::path& relative) {
    auto opened = Folder::open(folder, Links::Follow);
    if (!opened)
        return true;
    std::optional<Folder> current(std::move(*opened));
    const std::string missing = os_error_text(ENOENT);
    std::vector<std::string> parts;
    for (const auto& part : relative)
        parts.push_back(part.native());
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto info = current->info(parts[i].c_str());
        if (!info)
            return info.error() != missing;
        auto inner = current->open_folder_if_real(parts[i].c_str());
        if (!inner || !*inner)
            return true;
        current.emplace(std::move(**inner));
    }
    auto info = current->info(parts.back().c_str());
    return info || info.error() != missing;
}

} // namespace

fs::path common_git_folder(git_repository* repo) {
    const char* common = git_repository_commondir(repo);
    return fs::path(common ? common : git_repository_path(repo)).lexically_normal();
}

namespace {

// `allowed`: Now only under the history lock.
void sweep_steps_in(const fs::path& folder, ObjectSweep allowed) {
    std::vector<fs::path> markers;
    if (auto git = Folder::open(folder))
        for (const auto& name : files_named(*git, k_step_marker_prefix))
            markers.push_back(folder / name);
    auto objects = allowed == ObjectSweep::Now && !any_live_step(markers) ? ObjectSweep::Now
                                                                          : ObjectSweep::Later;
    for (const auto& marker : markers)
        if (auto info = file_info(marker, Links::NoFollow); info && info->type == EntryType::File)
            sweep_marker(folder, marker, objects);
}

} // namespace

void sweep_dead_steps(const fs::path& folder) {
    sweep_steps_in(folder, ObjectSweep::Later);
}

void sweep_dead_steps(git_repository* repo) {
    sweep_dead_steps(common_git_folder(repo));
}

void sweep_dead_steps(const HistoryGuard&, const fs::path& folder) {
    sweep_steps_in(folder, ObjectSweep::Now);
}

void sweep_dead_steps(const HistoryGuard& held, git_repository* repo) {
    sweep_dead_steps(held, common_git_folder(repo));
}

Result<StepMarker> StepMarker::begin(git_repository* repo, const fs::path& through) {
    sweep_dead_steps(through.empty() ? common_git_folder(repo) : through);
    return make(repo, through);
}

Result<StepMarker> StepMarker::begin(const HistoryGuard& held, git_repository* repo,
                                     const fs::path& through) {
    sweep_dead_steps(held, through.empty() ? common_git_folder(repo) : through);
    return make(repo, through);
}

Result<StepMarker> StepMarker::make(git_repository* repo, const fs::path& through) {
    auto folder = common_git_folder(repo);
    const auto& written = through.empty() ? folder : through;
    std::string last_error = "no marker could be made";
    for (int attempt = 0; attempt < k_marker_attempts; ++attempt) {
        auto name = k_step_marker_prefix + new_uuid_v4();
        auto path = written / name;
        // Named by the folder's own path in a failure, whichever path it was reached by.
        auto shown = folder / name;
        auto file = open_file(path, k_private_new_file);
        if (!file)
            return failure(shown.string() + ": " + file.error());
        // A sweep of another step may take a marker between its creation and its lock (it is
        // empty then, and removed): another name is tried.
        auto held = try_lock_marker(path);
        if (!held) {
            last_error = shown.string() + ": removed while it was being made";
            continue;
        }
        StepMarker marker(folder, path, std::move(*file), std::move(*held));
        TRY(marker.append(json_line(Json{{"began", now_seconds()}})));
        return marker;
    }
    return failure(last_error);
}

StepMarker::StepMarker(StepMarker&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_path(std::move(other.m_path)),
      m_file(std::exchange(other.m_file, std::nullopt)),
      m_held(std::exchange(other.m_held, std::nullopt)) {}

StepMarker::~StepMarker() {
    if (!m_held)
        return;
    m_file.reset();
    if (m_held->still_names(m_path))
        (void)remove_file(m_path);
    m_held.reset();
}

Status StepMarker::append(const std::string& line) {
    if (!m_file)
        return failure(m_path.string() + ": the step's marker is closed");
    auto written = m_file->write_all(line);
    if (!written)
        return failure(m_path.string() + ": " + written.error());
    return {};
}

Status StepMarker::note_lock(const fs::path& lock, const std::optional<std::string>& content,
                             EmptyLock empty) {
    auto relative = lock.lexically_normal().lexically_relative(m_folder);
    if (relative.empty() || *relative.begin() == "..")
        return {};
    // Another program's lock file, or one of ours that was never removed: not this step's. Looked
    // for where the marker lies (the git folder the step holds, when it does), never through a
    // link inside it.
    if (entry_present_below(m_path.parent_path(), relative))
        return {};
    Json line{{"lock", relative.generic_string()}};
    if (content)
        line["content"] = *content;
    if (empty == EmptyLock::NotOurs)
        line["exact"] = true;
    return append(json_line(line));
}

Status StepMarker::note_objects() {
    return append(json_line(Json{{"objects", true}}));
}

} // namespace quillora
