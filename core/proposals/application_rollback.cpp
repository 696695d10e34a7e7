#include "core/proposals/application_rollback.hpp"

#include "core/projects/project_paths.hpp"
#include "core/proposals/file_changes.hpp"
#include "core/proposals/project_path_walk.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/proposals/proposal_store.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/stray_temporaries.hpp"
#include "platform/hash.hpp"

#include <cerrno>
#include <optional>
#include <set>
#include <tuple>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// Puts `bytes` back as the file `name` of the project's folder `folder`. A file still
// there is rewritten with the `noted` bits, or its own without them; a deleted one is written
// anew with the `noted` bits, or without them as the application writes a new file (with the
// execute bits when git records the path as `executable`), its folders made again.
// A content kept on disk (`kept`) is written from its file a piece at a time instead.
Status put_back(TreeWriter& project, const std::string& folder, const std::string& name,
                const Bytes& bytes, const ContentFile* kept, std::optional<std::uint32_t> noted,
                bool executable) {
    TRY(project.enter(folder));
    auto existing = TRY(project.info(name));
    auto write = [&](FilePermissions permissions) -> Status {
        if (kept)
            return project.write_file_atomic(
                name, [kept](const ByteSink& sink) { return stream_content_file(*kept, sink); },
                Flush::Now, permissions);
        return project.write_file_atomic(name, bytes, Flush::Now, permissions);
    };
    if (existing && existing->type == EntryType::File) {
        auto bits = noted ? *noted : existing->permissions;
        return write({FilePermissions::Kind::Exact, bits});
    }
    return write(noted
                     ? FilePermissions{FilePermissions::Kind::Exact, *noted}
                     : FilePermissions{FilePermissions::Kind::Create, executable ? 0777u : 0666u});
}

// The file `name` of the writer's current folder as the stand-in of its content
// (content_stand_in), read a piece at a time, never whole.
Result<std::optional<Bytes>> read_as_stand_in(const TreeWriter& project, const std::string& name) {
    auto folder = TRY(project.current_folder());
    auto file = TRY(
        folder.open_file(name.c_str(), {.links = Links::NoFollow, .blocking = Blocking::NoWait}));
    auto content = TRY(hash_file_content(file));
    return std::optional<Bytes>(content_stand_in(content));
}

// Removes, deepest first, each folder of `folders` (project-relative) that is empty, reached
// through `project` (never through a link); any other is left as it is. A chain of folders is
// removed from its deepest end, one step up at a time, so one thousands of folders deep costs
// its depth alone.
void remove_created_folders(TreeWriter& project, const std::vector<std::string>& folders) {
    std::set<std::string> left(folders.begin(), folders.end());
    while (!left.empty()) {
        // The last in path order has nothing of the set below it.
        auto last = std::prev(left.end());
        auto [parent, name] = split_relative_path(*last);
        left.erase(last);
        auto entered = project.enter_existing(parent);
        if (!entered || !*entered)
            continue;
        auto removed = project.remove_empty_folder(name);
        while (removed && *removed && !parent.empty()) {
            auto found = left.find(parent);
            // A parent still holding something stays in the set, tried again once it comes last.
            if (found == left.end() || !project.leave())
                break;
            left.erase(found);
            std::tie(parent, name) = split_relative_path(parent);
            removed = project.remove_empty_folder(name);
        }
    }
}

} // namespace

std::vector<std::string> roll_back_application(TreeWriter& project, const fs::path& root,
                                               const Journal& journal,
                                               const std::set<std::string>* touched) {
    std::vector<std::string> kept;
    std::vector<std::string> undone;
    // What git records as executable at HEAD, read once and only when a deleted file without
    // noted bits comes back.
    std::optional<std::set<std::string>> executable;
    // The paths are checked in the folder held, as the application checked them: a root moved
    // away or swapped for a link fails every check, and what cannot be checked is not put back.
    ProjectPathWalk walk(writer_root_folder(project));
    for (const auto& path : union_paths(journal.before, journal.after)) {
        if (!path_changed(journal.before, journal.after, path))
            continue;
        if (touched && !touched->contains(path))
            continue;
        auto before = journal.before.find(path);
        auto after = journal.after.find(path);
        bool had_file = before != journal.before.end();
        // A path that cannot be reached or read now is named when the application is known to
        // have written it (`touched`). Without that knowledge, what cannot be seen is nothing it
        // can be shown to have written (it never writes through a link), and is not named.
        auto cannot_tell = [&] {
            if (touched)
                kept.push_back(path);
        };
        // The application writes only what its checks let through: a protected path, or one
        // refused for its text alone (too long, not project-relative), was never written.
        if (!check_workspace_path(path))
            continue;
        auto target = walk.check(path);
        if (!target) {
            if (!had_file && (target.error() == os_error_text(ENAMETOOLONG) ||
                              target.error() == "Expected a project-relative path"))
                continue;
            cannot_tell();
            continue;
        }
        undone.push_back(path);
        auto [folder, name] = split_relative_path(path);
        auto entered = project.enter_existing(folder);
        if (!entered) {
            cannot_tell();
            continue;
        }
        Result<std::optional<Bytes>> current = std::optional<Bytes>();
        if (*entered) {
            auto entry = project.info(name);
            if (!entry) {
                cannot_tell();
                continue;
            }
            // The application writes and removes regular files only: a folder or a link at the
            // path was put there by someone else, whatever the application did before, and stays.
            if (*entry && (*entry)->type != EntryType::File)
                continue;
            bool large_path =
                journal.kept_before.contains(path) || journal.kept_after.contains(path);
            current =
                large_path && *entry ? read_as_stand_in(project, name) : project.read_file(name);
        }
        if (!current) {
            cannot_tell();
            continue;
        }
        // A file read as the stand-in of its content is compared with the stand-in of `after`.
        bool large = journal.kept_before.contains(path) || journal.kept_after.contains(path);
        auto after_bytes = [&]() -> Bytes {
            if (!large || journal.kept_after.contains(path))
                return after->second;
            return content_stand_in({sha1_hex(after->second), after->second.size(), {}});
        };
        bool written = *current ? after != journal.after.end() && after_bytes() == **current
                                : after == journal.after.end();
        if (!written)
            continue;
        Status restored;
        if (had_file) {
            auto noted = journal.modes.find(path);
            std::optional<std::uint32_t> bits;
            if (noted != journal.modes.end())
                bits = noted->second;
            else if (!*current && !executable)
                executable = head_executable_paths(project, root);
            auto large = journal.kept_before.find(path);
            restored = put_back(project, folder, name, before->second,
                                large == journal.kept_before.end() ? nullptr : &large->second, bits,
                                executable && executable->contains(path));
        } else if (*current) {
            restored = project.remove_file(name);
            if (restored)
                restored = project.check();
        }
        if (!restored)
            kept.push_back(path);
    }
    remove_temporaries_beside(project, undone);
    remove_created_folders(project, journal.created_folders);
    return kept;
}

Status close_rolled_back_application(const Backend& backend, const Journal& journal,
                                     const std::string& message) {
    auto folder = TRY(proposal_dir(backend, journal.proposal.id));
    auto journal_file = folder / "application.json";
    TRY(remove_journal_file(journal_file));
    remove_atomic_temporaries_in(folder);
    auto record = journal.proposal;
    if (record.state != "ready" && record.state != "interrupted" && record.state != "conflicts")
        record.state = "ready";
    record.error = message;
    return save_proposal_state(backend, record);
}

std::string with_paths_not_undone(const std::string& message,
                                  const std::vector<std::string>& paths) {
    if (paths.empty())
        return message;
    std::string text = message + "; not undone: ";
    for (std::size_t i = 0; i < paths.size(); ++i)
        text += (i ? ", " : "") + paths[i];
    return text;
}

} // namespace quillora
