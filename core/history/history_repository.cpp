#include "core/history/history_repository.hpp"
#include "core/history/legacy_migration.hpp"
#include "core/history/storage/held_git_files.hpp"

#include "core/history/history_state.hpp"
#include "core/history/named_files.hpp"
#include "core/history/project_files.hpp"
#include "core/history/real_paths.hpp"
#include "core/history/recording.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/storage/repository_creation.hpp"
#include "core/history/storage/step_marker.hpp"
#include "core/history/streamed_files.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/guarded_opens.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

namespace quillora {

const char* const k_gitignore_block = "\n# codex-orvel\n.codexorvel/\n.claudeorvel/\n.orvel/\n"
                                      "*.pdf\n*.aux\n*.log\n*.out\n*.toc\n*.lof\n*.lot\n*.fls\n"
                                      "*.fdb_latexmk\n*.synctex*\n*.bbl\n*.blg\n*.bcf\n*.run.xml\n"
                                      ".env*\nnode_modules/\nvenv/\n__pycache__/\n";

namespace {

namespace fs = std::filesystem;

// The operation id of the first commit.
constexpr const char* k_first_version_id = "initial";

bool entry_exists_no_follow(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool exists_following(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The repository discovered from the project folder the step holds (never from its path).
Result<RepoHandle> open_held_repo(const RepositoryPlace& place) {
    auto folder = TRY(held_project_folder(place));
    return open_history_repo(folder.handle_path());
}

// The text of the project's ".gitignore", read through the held opening (read_held_gitignore:
// refused past the bound of a rules file before a byte is read; counted with room for the text
// and a copy of it, which appending the ignore block takes) and checked as UTF-8; a missing
// file is empty text. A text that the ignore block would take past the bound is refused.
Result<CountedText> read_held_gitignore_text(const RepositoryPlace& place) {
    auto read = read_held_gitignore(*place.opening, place.project, ReadCost::TextAndDecoded);
    if (!read) {
        const std::string shown = (place.project / ".gitignore").string();
        // Named as a read by path names it: "<path> is not a regular file" (a FIFO there).
        constexpr std::string_view k_not_regular = " is not a regular file";
        if (read.error().ends_with(k_not_regular))
            return failure(shown + std::string(k_not_regular));
        if (read.error().starts_with(shown))
            return std::unexpected(std::move(read).error());
        return failure(place.project.string() + "/" + read.error());
    }
    CountedText text = *read ? std::move(**read) : CountedText{};
    if (!is_valid_utf8(text.text))
        return failure(os_error_text(EILSEQ));
    // The block would take it past the bound, and every step after would refuse it: it stays
    // as it is.
    if (text.text.size() + std::char_traits<char>::length(k_gitignore_block) > k_rules_file_bound)
        return failure((place.project / ".gitignore").string() + " would be larger than " +
                       std::to_string(k_rules_file_bound) +
                       " bytes, the bound of a configuration or rules file, with the ignore "
                       "block appended");
    return text;
}

// The project's ".gitignore" as the first version records it, read through the step's opening
// as read_held_gitignore reads it, the room of its bytes kept in `room`: nothing when it is
// missing or cannot be read (the first version goes without it). One past the bound of a rules
// file fails the step, naming it, as the ignore test fails on it.
Result<std::optional<Bytes>> first_version_gitignore(const RepositoryPlace& place,
                                                     MemoryAccount::Charge& room) {
    auto read = read_held_gitignore(*place.opening, place.project, ReadCost::TextAndDecoded);
    if (!read) {
        auto refused = rules_file_too_large((place.project / ".gitignore").string());
        if (read.error() == refused)
            return std::unexpected(std::move(read).error());
        return std::optional<Bytes>();
    }
    if (!*read)
        return std::optional<Bytes>();
    Bytes bytes((*read)->text.begin(), (*read)->text.end());
    std::string().swap((*read)->text);
    room = std::move((*read)->charge);
    room.shrink_to(bytes.capacity());
    return std::optional<Bytes>(std::move(bytes));
}

// Notes the repository just made (or moved) in the held project folder as the step's place: the
// project's path must still name the held folder, and its git folder must be `git` (when given).
// The step keeps its one opening of the project.
Status take_new_repository(RepositoryPlace& place, const std::optional<FileIdentity>& git) {
    auto noted = TRY(note_repository_place(place.project));
    if (noted.project_folder != place.project_folder || (git && noted.git != git))
        return repository_place_changed(noted.git_folder.empty() ? place.project
                                                                 : noted.git_folder);
    noted.opening = place.opening;
    place = std::move(noted);
    return {};
}

// Appends the ignore block to ".gitignore" when the git folder holds the note of its creation
// and ".gitignore" still holds the text noted (a creation cut before the block was written; one
// cut after it finds other text), then removes the note. A creation's aside folders that a kill
// left in the project go too. Everything goes through the folders the step holds.
Status finish_gitignore_block(const RepositoryPlace& place) {
    const Folder* git = place.git_opening.get();
    if (!git || !git->info(k_gitignore_note))
        return {};
    auto root = TRY(held_project_folder(place));
    remove_abandoned_init_folders(root);
    auto noted = read_held_git_file(*git, k_gitignore_note);
    TRY(check_no_links_on_way(place.project, ".gitignore"));
    auto text = TRY(read_held_gitignore_text(place));
    if (noted && *noted && **noted == sha1_hex(text.text)) {
        auto& block = text.text;
        block += k_gitignore_block;
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        if (auto written = write_tree_file(*place.opening, ".gitignore", bytes, FilePermissions{});
            !written)
            return failure(place.project.string() + "/" + written.error());
    }
    return git->remove(k_gitignore_note, EntryType::File);
}

std::function<void(HistoryInitStep)>& init_hook() {
    static std::function<void(HistoryInitStep)> hook;
    return hook;
}

void reach(HistoryInitStep step) {
    if (auto& hook = init_hook())
        hook(step);
}

// Creates the repository in the project folder the step began with (`place`), reached through
// its open handle: a project path swapped for a link meanwhile never gets a repository in the
// folder the link names. It is made aside and put in place whole (create_repository_in_place).
// Then notes the new git folder in `place`.
Status create_repository(RepositoryPlace& place) {
    auto folder = TRY(held_project_folder(place));
    reach(HistoryInitStep::ProjectOpened);
    remove_abandoned_init_folders(folder);
    // The text the block goes after, noted in the new repository: a creation cut before the
    // block is written is finished by the next step. One that cannot be read is left as it is,
    // and the repository is still made.
    TRY(check_no_links_on_way(place.project, ".gitignore"));
    auto text = read_held_gitignore_text(place);
    std::optional<std::string> note;
    if (text) {
        note = sha1_hex(text->text);
        *text = CountedText{}; // its room goes back before the repository is made
    }
    auto git = TRY(create_repository_in_place(folder, note));
    reach(HistoryInitStep::RepositoryCreated);
    // From here on the project's path must lead to the repository just made.
    TRY(take_new_repository(place, git));
    if (!text)
        return failure(text.error());
    return finish_gitignore_block(place);
}

// The common git folder of a linked worktree, reached from the worktree's git folder the step
// holds (RepositoryPlace::git_opening) along the relative path its "commondir" file names (git
// writes "../.."), each folder entered from the one before, never through a link: the common
// folder of the very worktree folder held, wherever their paths lead by then. It must be the
// folder libgit2 took as the common one (`git_folder`), else the place changed. Nothing when the
// step holds no git folder or "commondir" is missing or names an absolute path.
Result<std::optional<Folder>> held_common_folder(const RepositoryPlace& place,
                                                 const fs::path& git_folder) {
    const Folder* worktree = place.git_opening.get();
    if (!worktree)
        return std::nullopt;
    auto named = TRY(read_held_git_file(*worktree, "commondir"));
    if (!named)
        return std::nullopt;
    std::string relative = *named;
    while (!relative.empty() && (relative.back() == '\n' || relative.back() == '\r'))
        relative.pop_back();
    if (relative.empty() || relative.front() == '/')
        return std::nullopt;
    auto reached = [&]() -> Result<Folder> {
        std::optional<Folder> at(TRY(worktree->open_folder(".")));
        for (const auto& part : fs::path(relative)) {
            if (part.empty() || part == ".")
                continue;
            at.emplace(TRY(at->open_folder(part.c_str())));
        }
        return std::move(*at);
    }();
    if (!reached)
        return failure(git_folder.string() + ": " + reached.error());
    auto identity = reached->identity();
    auto named_now = file_info(git_folder, Links::Follow);
    if (!identity || !named_now || named_now->type != EntryType::Folder ||
        named_now->identity() != *identity)
        return failure(repository_place_changed(git_folder).error());
    std::optional<Folder> folder;
    folder.emplace(std::move(*reached));
    return folder;
}

Status write_exclusion_lines(const RepositoryPlace& place) {
    const auto& project = place.project;
    auto repo = TRY(open_held_repo(place));
    TRY(check_repository_place(place, repo.get()));
    fs::path git_folder = common_git_folder(repo.get());
    if (git_folder.filename().empty())
        git_folder = git_folder.parent_path();
    // The file is read and written through the git folder the step holds; the shared folder of
    // a linked worktree through the worktree's git folder held (held_common_folder), or, when its
    // "commondir" names an absolute path, opened once by that path, as it is now.
    std::optional<Folder> shared;
    const Folder* git = held_git_folder(place, repo.get());
    if (!git) {
        if (auto held_common = TRY(held_common_folder(place, git_folder)))
            shared.emplace(std::move(*held_common));
        else {
            auto opened = Folder::open(git_folder);
            if (!opened)
                return failure(git_folder.string() + ": " + opened.error());
            shared.emplace(std::move(*opened));
        }
        git = &*shared;
    }
    TRY(check_no_links_on_way(git_folder, "info/exclude"));
    auto read = read_held_git_file(*git, "info/exclude");
    if (!read)
        return failure(git_folder.string() + "/" + read.error());
    std::string text = read->value_or(std::string());
    const std::size_t read_size = text.size();
    auto prefix_text = TRY(document_prefix(repo.get(), project));
    auto escaped = escape_exclude_pattern(prefix_text);
    std::string prefix = escaped.empty() ? "" : escaped + "/";
    for (const char* name : {".codexorvel", ".claudeorvel", ".orvel"}) {
        std::string line = "/" + prefix + name + "/";
        bool present = false;
        std::size_t start = 0;
        while (start <= text.size() && !present) {
            auto end = text.find('\n', start);
            auto piece = std::string_view(text).substr(
                start, end == std::string::npos ? std::string::npos : end - start);
            if (end != std::string::npos && piece.ends_with('\r'))
                piece.remove_suffix(1);
            present = piece == line;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        if (!present)
            text += "\n" + line + "\n";
    }
    TRY(check_repository_place(place, repo.get()));
    reach(HistoryInitStep::ExclusionsWriting);
    // Every line already there: nothing is written (and so nothing waits on a flush), as every
    // send asks this again.
    if (text.size() == read_size)
        return check_repository_place(place, repo.get());
    // Through the git folder held: a link put at its path (or at "info") since the check is never
    // written through; a git folder swapped meanwhile is told after the write.
    if (auto written = write_held_git_file(*git, "info/exclude", text); !written)
        return failure(git_folder.string() + "/" + written.error());
    return check_repository_place_after_writes(place, repo.get());
}

// Without a commit the repository has no first version, whatever a history state that outlived
// an earlier repository (its `.git` deleted by the user) lists as completed: "initial" is taken
// off that list so that it is recorded again.
Status forget_first_version(const HistoryGuard&, const fs::path& project) {
    auto state = TRY(load_history_state(project));
    auto forgotten = std::erase(state.completed, std::string(k_first_version_id));
    if (forgotten == 0)
        return {};
    return save_history_state(project, state);
}

} // namespace

void set_history_init_hook(std::function<void(HistoryInitStep)> hook) {
    init_hook() = std::move(hook);
}

std::string escape_exclude_pattern(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '!' || c == '#' || c == ' ')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

Result<bool> legacy_history_is_empty(TreeWriter& project, const std::string& folder) {
    if (!TRY(project.enter_existing(folder)))
        return failure(folder + ": " + os_error_text(ENOENT));
    auto listed = TRY(project.current_folder());
    std::vector<std::pair<std::string, EntryType>> entries;
    while (auto entry = TRY(listed.next())) {
        entries.emplace_back(entry->name, entry->type);
        if (entries.size() > 1)
            return false;
    }
    if (entries.empty())
        return true;
    if (entries[0] != std::pair<std::string, EntryType>(".git", EntryType::Folder))
        return false;
    // A link put there since the listing is named by its path, never entered.
    auto inner = TRY(listed.open_folder(".git"));
    return !TRY(inner.next()).has_value();
}

namespace {

// How the first version is read: by `scan`, whole, or (no scan) from the disk as a snapshot reads
// it, each large file streamed, with `kept` in place of the disk's content at its paths.
struct FirstVersionFiles {
    const std::function<Result<FileMap>()>* scan = nullptr;
    const FilePatch* kept = nullptr;
    const std::function<Result<ScannedFirstVersion>()>* split_scan = nullptr;
};

// How many of a split scan's unread files are held open at once while their blobs are written.
constexpr std::size_t k_unread_files_open = 64;

// Takes the unread files of `scanned` that `patch` keeps out of it (each there with no content)
// and writes their blobs into the repository as streams, a group at a time, the files opened by
// `scanned.open` (`prefix`: the document prefix of their repository paths). A file gone since the
// scan is left out. Fails as write_streamed_files fails.
Result<StreamedBlobs> stream_unread_files(const HistoryGuard& guard, const fs::path& project,
                                          const ScannedFirstVersion& scanned,
                                          const std::string& prefix, FilePatch& patch,
                                          HistoryStop stop) {
    StreamedBlobs blobs;
    std::vector<StreamedFile> group;
    auto write_group = [&]() -> Status {
        auto written = TRY(write_streamed_files(guard, project, group, nullptr, stop));
        blobs.merge(written);
        group.clear();
        return {};
    };
    for (const auto& path : scanned.unread) {
        auto kept = patch.find(path);
        if (kept == patch.end())
            continue;
        patch.erase(kept);
        TRY(check_not_stopped(stop));
        auto file = TRY(scanned.open(path));
        if (!file)
            continue;
        auto info = file->info();
        if (!info)
            return failure((project / path).string() + ": " + info.error());
        group.push_back(StreamedFile{path, TRY(join_document_path(prefix, path)), std::move(*file),
                                     *info, std::nullopt});
        if (group.size() == k_unread_files_open)
            TRY(write_group());
    }
    if (!group.empty())
        TRY(write_group());
    return blobs;
}

// The first version from the disk (FirstVersionFiles without a scan): the `kept` contents and the
// ".gitignore" read through the step's opening, as the history records their addition, stand in
// for what the disk holds at their paths; every other file is read as a snapshot reads it.
Result<WorktreeCapture> read_first_version(const HistoryGuard& guard, const RepositoryPlace& place,
                                           const FilePatch& kept, HistoryStop stop) {
    const auto& project = place.project;
    FileMap present;
    for (const auto& [path, content] : kept)
        if (content)
            present.emplace(path, *content);
    TRY(check_no_links_on_way(project, ".gitignore"));
    MemoryAccount::Charge gitignore_room;
    if (auto gitignore = TRY(first_version_gitignore(place, gitignore_room)))
        present[".gitignore"] = std::move(*gitignore);
    // HEAD has no commit: these come as additions, those the history leaves out already gone.
    auto added = TRY(changes_against_head(project, std::move(present)));
    FilePatch overrides;
    for (const auto& [path, content] : kept)
        overrides.emplace(path, std::nullopt);
    for (auto& [path, content] : added)
        overrides[path] = std::move(content);
    TRY(check_not_stopped(stop));
    return capture_worktree(guard, project, nullptr, overrides, stop);
}

Status prepare_repository(const fs::path& project, const FirstVersionFiles& first,
                          HistoryStop stop);

// The first version of a prepared repository, when HEAD has no commit yet: the files `first`
// reads, and the ".gitignore" read through the step's opening, recorded as the first commit.
Status record_first_version(const HistoryGuard& guard, const RepositoryPlace& place,
                            const FirstVersionFiles& first, HistoryStop stop) {
    const auto& project = place.project;
    // Whether the first version exists is asked of the repository the step began with: a path
    // that leads to another one (with commits of its own) by now never answers for it.
    auto repo = TRY(open_history_repo(project));
    TRY(check_repository_place(place, repo.get()));
    if (head_commit(repo.get()))
        return {};
    std::string prefix;
    if (first.split_scan)
        prefix = TRY(document_prefix(repo.get(), project));
    repo.reset();
    TRY(forget_first_version(guard, project));
    FilePatch patch;
    StreamedBlobs blobs;
    // The room of the ".gitignore" read for the first version, while its bytes are held.
    MemoryAccount::Charge gitignore_room;
    std::vector<std::string> unrecorded;
    std::vector<std::string> nested;
    if (first.scan || first.split_scan) {
        FileMap files;
        std::optional<ScannedFirstVersion> split;
        if (first.scan) {
            files = TRY((*first.scan)());
        } else {
            split.emplace(TRY((*first.split_scan)()));
            files = std::move(split->files);
        }
        // The files scanned are the project's only if its path still names the folder of the
        // step.
        TRY(check_repository_place(place));
        TRY(check_no_links_on_way(project, ".gitignore"));
        bool gitignore_read = false;
        if (auto gitignore = TRY(first_version_gitignore(place, gitignore_room))) {
            files[".gitignore"] = std::move(*gitignore);
            gitignore_read = true;
        }
        // The unread files meet the history's rules as any other, without their contents; those
        // kept are recorded from their streamed blobs. A ".gitignore" read above, whatever its
        // size, is recorded as read.
        if (split) {
            if (gitignore_read)
                std::erase(split->unread, std::string(".gitignore"));
            for (const auto& path : split->unread)
                files.emplace(path, Bytes{});
        }
        TRY(check_not_stopped(stop));
        patch = TRY(changes_against_head(project, std::move(files)));
        if (split)
            blobs = TRY(stream_unread_files(guard, project, *split, prefix, patch, stop));
    } else {
        auto captured = TRY(read_first_version(guard, place, *first.kept, stop));
        TRY(check_repository_place(place));
        patch = std::move(captured.patch);
        blobs = std::move(captured.blobs);
        unrecorded = std::move(captured.unrecorded);
        nested = std::move(captured.nested);
    }
    TRY(check_not_stopped(stop));
    // A stop leaves no first version behind, and none recorded as made: the next call makes it.
    TRY(record_history_operation(guard, project, k_first_version_id,
                                 "docs(history): initial document", std::move(patch), nullptr, stop,
                                 std::move(blobs)));
    if (first.scan || first.split_scan)
        (void)warn_unrecorded_project_names(guard, project);
    else
        (void)warn_unrecorded_names(guard, project, unrecorded, nested);
    return {};
}

} // namespace

Status prepare_history_repository(const fs::path& project, FileMap files, HistoryStop stop) {
    return prepare_history_repository(
        project, [&]() -> Result<FileMap> { return std::move(files); }, stop);
}

Status prepare_history_repository(const fs::path& project,
                                  const std::function<Result<FileMap>()>& scan, HistoryStop stop) {
    return prepare_repository(project, FirstVersionFiles{&scan, nullptr}, stop);
}

Status
prepare_history_repository_from_scan(const fs::path& project,
                                     const std::function<Result<ScannedFirstVersion>()>& scan,
                                     HistoryStop stop) {
    return prepare_repository(project, FirstVersionFiles{nullptr, nullptr, &scan}, stop);
}

Status prepare_history_repository_from_disk(const fs::path& project, const FilePatch& kept,
                                            HistoryStop stop) {
    return prepare_repository(project, FirstVersionFiles{nullptr, &kept}, stop);
}

namespace {

Status prepare_repository(const fs::path& project, const FirstVersionFiles& first,
                          HistoryStop stop) {
    auto guard = TRY(lock_history(project, stop));
    // Every write of the step goes to the project folder and repository it began with: those of
    // the step this is part of (a keep's, begun at its command's entry), or noted now.
    RepositoryPlace* began = began_repository_place(project);
    RepositoryPlace place;
    if (began)
        place = *began;
    else
        place = TRY(note_repository_place(project));
    RepositoryPlaceScope step(place);
    MigrationWarning migration_warning;
    auto moved = [&](LegacyMigration migration) {
        migration_warning = std::move(migration.warning);
        return migration.moved;
    };
    // A repository whose own files cannot be read without waiting is named, never taken for none.
    TRY(check_repository_files(project));
    if (!open_history_repo(project)) {
        auto codex_history = project / ".codexorvel" / "history";
        auto claude_history = project / ".claudeorvel" / "history.git";
        if (entry_exists_no_follow(project / ".git"))
            return failure(
                "Existing .git cannot be opened; repair it before using document history");
        if (entry_exists_no_follow(codex_history)) {
            TRY(take_new_repository(place, moved(TRY(migrate_legacy(place, codex_history, [] {
                                        reach(HistoryInitStep::LegacyMoved);
                                    })))));
        } else if (entry_exists_no_follow(claude_history)) {
            if (fs::is_symlink(fs::symlink_status(claude_history)))
                return failure("History migration failed: " + claude_history.string() +
                               " is a symbolic link");
            if (TRY(legacy_history_is_empty(*place.opening, ".claudeorvel/history.git")))
                TRY(create_repository(place));
            else
                TRY(take_new_repository(place, moved(TRY(migrate_legacy(place, claude_history, [] {
                                            reach(HistoryInitStep::LegacyMoved);
                                        })))));
        } else {
            TRY(create_repository(place));
        }
    }
    if (!place.git)
        TRY(take_new_repository(place, std::nullopt));
    TRY(check_repository_place(place));
    // The step this is part of goes on with the repository made here.
    if (began && !began->git)
        *began = place;
    // A legacy migration cut after its move (or whose configuration a git held locked), and a
    // creation cut before its ".gitignore" block was written, are finished first.
    if (auto finished = TRY(finish_legacy_migration(place)))
        migration_warning = std::move(finished);
    TRY(finish_gitignore_block(place));
    TRY(write_exclusion_lines(place));
    reach(HistoryInitStep::ExclusionsWritten);
    {
        // A legacy layout's work folder left beside the moved repository: the repository no
        // longer names it as its work folder.
        auto codex_history = project / ".codexorvel" / "history";
        if (!exists_following(codex_history / ".git") && exists_following(codex_history)) {
            auto repo = open_held_repo(place);
            const Folder* git = repo ? held_git_folder(place, repo->get()) : nullptr;
            if (git) {
                auto git_folder = fs::path(git_repository_path(repo->get())).lexically_normal();
                auto expected = (project / ".git/").lexically_normal();
                std::error_code error;
                if (fs::equivalent(git_folder, expected, error))
                    (void)remove_repository_config(*git, repo->get(), {"core.worktree"});
            }
        }
    }
    TRY(record_first_version(guard, place, first, stop));
    // Told after the first version, whose recording clears an earlier warning; the migration's
    // note goes only once it is told, so that a preparation cut before then tells it again.
    if (migration_warning) {
        set_history_warning(guard, *place.opening, project, *migration_warning);
        TRY(settle_told_migration(place));
    }
    return {};
}

} // namespace

} // namespace quillora
