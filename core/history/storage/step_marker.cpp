/*
 * Writes down a history step's lock files and loose objects in a marker file before they can
 * exist, so that a later sweep can tell what a killed step left. A step calls begin, which sweeps
 * dead markers, then makes and locks its own. make_whole_lock notes, stages and renames each lock
 * file, and note_released strikes it out once it is gone. Files are reached through m_path's
 * folder, which may be a handle path, while noted paths are relative to m_folder.
 */
#include "core/history/storage/step_marker.hpp"

#include "core/history/storage/object_staging.hpp"

#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/json_store.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <chrono>
#include <vector>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr int k_marker_attempts = 3;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Indent -1 gives a single line and line breaks inside strings are escaped, so the only raw one is
// the end mark parse_marker splits on. With replace, text that is not UTF-8 is altered instead of
// making dump throw.
std::string json_line(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::function<void(MarkerStep)>& marker_hook() {
    static std::function<void(MarkerStep)> hook;
    return hook;
}

void reach(MarkerStep step) {
    if (auto& hook = marker_hook())
        hook(step);
}

// The advisory lock of a marker still at its name; nothing while a live step holds it.
std::optional<FileLock> try_lock_marker(const fs::path& marker) {
    auto held = FileLock::try_acquire(marker);
    // The lock belongs to the opened file, not to its name: a sweep may remove the marker between
    // the opening and the locking.
    if (!held || !*held || !(*held)->still_names(marker))
        return std::nullopt;
    return std::move(**held);
}

// Whether anything stands at `relative` (plain names) below `folder`, each folder on the way
// entered without following a link. A link on the way, or what cannot be examined, counts as
// present.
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
        // Only a missing folder proves that nothing stands below it; any other error counts as
        // present.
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

void set_step_marker_hook(std::function<void(MarkerStep)> hook) {
    marker_hook() = std::move(hook);
}

// The sweep's report is dropped, so a marker it had to leave does not stop this step. Without the
// history lock, object temporaries stay for a later sweep.
Result<StepMarker> StepMarker::begin(git_repository* repo, const fs::path& through) {
    (void)sweep_dead_steps(through.empty() ? common_git_folder(repo) : through,
                           common_git_folder(repo));
    return make(repo, through);
}

// The sweep must come before make: this step's own marker, once locked, would count as a live step
// and put off the removal of object temporaries.
Result<StepMarker> StepMarker::begin(const HistoryGuard& held, git_repository* repo,
                                     const fs::path& through) {
    (void)sweep_dead_steps(held, through.empty() ? common_git_folder(repo) : through,
                           common_git_folder(repo));
    return make(repo, through);
}

Result<StepMarker> StepMarker::make(git_repository* repo, const fs::path& through) {
    auto folder = common_git_folder(repo);
    const auto& written = through.empty() ? folder : through;
    std::string last_error = "no marker could be made";
    for (int attempt = 0; attempt < k_marker_attempts; ++attempt) {
        auto uuid = new_uuid_v4();
        auto name = k_step_marker_prefix + uuid;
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
        // Built before the first note is written, so that a failed append still removes the file
        // through the destructor.
        StepMarker marker(folder, path, uuid, std::move(*file), std::move(*held));
        TRY(marker.append(json_line(Json{{"began", now_seconds()}})));
        return marker;
    }
    return failure(last_error);
}

// Moving from a std::optional leaves it engaged, so the source's are emptied explicitly; its
// destructor then finds no lock and leaves the marker to the new owner.
StepMarker::StepMarker(StepMarker&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_path(std::move(other.m_path)),
      m_uuid(std::move(other.m_uuid)), m_staged(other.m_staged),
      m_file(std::exchange(other.m_file, std::nullopt)),
      m_held(std::exchange(other.m_held, std::nullopt)) {}

StepMarker::~StepMarker() {
    if (!m_held)
        return;
    // Staging ends while the marker still stands, so a kill in between leaves its objects note for
    // a sweep. The lock goes last, so no sweep takes this marker for a dead step's meanwhile.
    end_object_staging(m_uuid);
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

std::optional<std::string> StepMarker::below(const fs::path& lock) const {
    // Compares text only, without touching the disk: with m_folder "/p/.git",
    // "/p/.git/refs/heads/main.lock" gives "refs/heads/main.lock", while "/p/x.lock" gives
    // "../x.lock" and so nothing.
    auto relative = lock.lexically_normal().lexically_relative(m_folder);
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute())
        return std::nullopt;
    return relative.generic_string();
}

Result<StepMarker::OwnLock> StepMarker::make_lock(const Folder& folder, const std::string& name,
                                                  const fs::path& lock, std::string_view content) {
    return make_whole_lock(this, folder, name, lock, content);
}

Result<StepMarker::OwnLock> make_whole_lock(StepMarker* marker, const Folder& folder,
                                            const std::string& name, const fs::path& lock,
                                            std::string_view content) {
    using OwnLock = StepMarker::OwnLock;
    // The staged file's name holds the marker's uuid (or a fresh one): no git makes it.
    std::string base = name.ends_with(".lock") ? name.substr(0, name.size() - 5) : name;
    std::string uuid = marker ? marker->m_uuid : new_uuid_v4();
    // Counted before anything can fail, so a second try does not reuse a staged name: with uuid U,
    // "main.lock" is staged as "main.quillora-U-1.lock", then as "main.quillora-U-2.lock".
    int number = marker ? ++marker->m_staged : 1;
    std::string staged = base + k_staged_lock_infix + uuid + "-" + std::to_string(number) + ".lock";
    std::optional<std::string> noted = marker ? marker->below(lock) : std::nullopt;
    if (noted) {
        auto staged_noted = fs::path(*noted).parent_path() / staged;
        // A kill right after this leaves a line for a file that does not exist, which the sweep
        // passes over.
        TRY(marker->append(json_line(Json{{"staged", staged_noted.generic_string()}})));
    }
    reach(MarkerStep::Staged);
    auto file = TRY(folder.open_file(staged.c_str(), OpenOptions{.access = Access::Write,
                                                                 .creation = Creation::CreateNew,
                                                                 .links = Links::NoFollow,
                                                                 .permissions = 0644}));
    auto drop = [&](std::string text) -> Result<OwnLock> {
        (void)folder.remove(staged.c_str(), EntryType::File);
        return failure(std::move(text));
    };
    if (auto written = file.write_all(content); !written)
        return drop(written.error());
    // Taken from the open file after the write: device and inode survive the rename, so they
    // identify the lock under its final name too.
    auto info = file.info();
    if (!info)
        return drop(info.error());
    if (noted) {
        Json line{{"lock", *noted},
                  {"content", std::string(content)},
                  {"device", info->device},
                  {"inode", info->inode}};
        if (auto appended = marker->append(json_line(line)); !appended)
            return drop(appended.error());
    }
    reach(MarkerStep::Noted);
    // Never over anything: a lock file there (a live git's) fails the step, as git's own would.
    if (auto renamed = folder.rename(staged.c_str(), folder, name.c_str(), Replace::Never);
        !renamed)
        return drop(renamed.error());
    return OwnLock{std::move(file), std::move(*info)};
}

// Call it only after the lock file is gone: parse_marker forgets the lock at this line, so a kill
// in between would leave a file the sweep no longer looks for.
Status StepMarker::note_released(const fs::path& lock) {
    auto noted = below(lock);
    if (!noted)
        return {};
    return append(json_line(Json{{"released", *noted}}));
}

// A note without content lets the sweep remove whatever regular file has the name, so it is
// written only while the name is free.
Status StepMarker::note_own_name_lock(const fs::path& lock) {
    auto noted = below(lock);
    if (!noted)
        return {};
    // Another program's file there, or one of ours never removed: not this step's.
    if (entry_present_below(m_path.parent_path(), *noted))
        return {};
    return append(json_line(Json{{"lock", *noted}}));
}

// The note goes first: a kill before staging begins leaves only the name of a folder that is not
// there.
Status StepMarker::note_objects() {
    TRY(append(json_line(Json{{"objects", true}})));
    return begin_object_staging(m_path.parent_path() / "objects", m_uuid);
}

} // namespace quillora
