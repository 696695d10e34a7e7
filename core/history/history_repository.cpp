#include "core/history/history_repository.hpp"
#include "core/history/config_edit.hpp"
#include "core/history/held_git_files.hpp"

#include "core/history/history_state.hpp"
#include "core/history/project_files.hpp"
#include "core/history/real_paths.hpp"
#include "core/history/recording.hpp"
#include "core/history/repository_creation.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/step_marker.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"

#include <cerrno>
#include <cstdio>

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

// The project folder the step holds (RepositoryPlace::opening), opened again as a folder of its
// own, wherever the project's path leads by then.
Result<Folder> held_project_folder(const RepositoryPlace& place) {
    auto entered = place.opening->enter("");
    if (!entered)
        return failure(place.project.string() + ": " + entered.error());
    auto folder = place.opening->current_folder();
    if (!folder)
        return failure(place.project.string() + ": " + folder.error());
    return folder;
}

// The repository discovered from the project folder the step holds (never from its path).
Result<RepoHandle> open_held_repo(const RepositoryPlace& place) {
    auto folder = TRY(held_project_folder(place));
    return open_history_repo(folder.handle_path());
}

// The text of the project's file `path` (".gitignore"), read through the held opening and
// checked as UTF-8; a missing file is empty text.
Result<std::string> read_held_text(const RepositoryPlace& place, const std::string& path) {
    auto read = read_tree_file(*place.opening, path);
    if (!read) {
        // Named as a read by path names it: "<path> is not a regular file" (a FIFO there).
        constexpr std::string_view k_not_regular = " is not a regular file";
        if (read.error().ends_with(k_not_regular))
            return failure((place.project / path).string() + std::string(k_not_regular));
        return failure(place.project.string() + "/" + read.error());
    }
    std::string text = *read ? std::string((*read)->begin(), (*read)->end()) : std::string();
    try {
        (void)Json(text).dump();
    } catch (const Json::exception&) {
        return failure(os_error_text(EILSEQ));
    }
    return text;
}

// True when `inner` lies inside `outer` (canonical, component by component).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    std::error_code error;
    auto canonical_inner = fs::canonical(inner, error);
    if (error)
        return false;
    auto canonical_outer = fs::canonical(outer, error);
    if (error)
        return false;
    auto it = canonical_inner.begin();
    for (const auto& part : canonical_outer) {
        if (it == canonical_inner.end() || *it != part)
            return false;
        ++it;
    }
    return true;
}

// Removes `names` from the configuration of `repo`, whose common git folder the step holds open
// as `git`, under a step's marker: the "config.lock" a kill may leave holds the exact text noted,
// and is the next step's to clear (StepMarker); a live git's never is. Everything is read and
// written through `git`, never by the git folder's path.
Status remove_repository_config(const Folder& git, git_repository* repo,
                                const std::vector<std::string>& names) {
    auto marker = TRY(StepMarker::begin(repo, git.handle_path()));
    return remove_config_entries(marker, common_git_folder(repo), git.handle_path(), names);
}

std::function<void(HistoryInitStep)>& init_hook() {
    static std::function<void(HistoryInitStep)> hook;
    return hook;
}

void reach(HistoryInitStep step) {
    if (auto& hook = init_hook())
        hook(step);
}

// The folder `relative` (plain names below the project) of the held project folder `root`, its
// parent and its last name, entered without following a link.
struct EnteredEntry {
    Folder parent;
    std::string name;
};
Result<EnteredEntry> enter_entry(const Folder& root, const fs::path& relative) {
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        if (part.empty() || part == "." || part == "..")
            return failure(relative.string() + ": not a folder below the project");
        parts.push_back(part.native());
    }
    if (parts.empty())
        return failure("not a folder below the project");
    std::optional<Folder> current(TRY(root.open_folder(".")));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        current.emplace(TRY(current->open_folder(parts[i].c_str())));
    return EnteredEntry{std::move(*current), parts.back()};
}

// The text of the first legacy exclusion file, read through the held opening, written to
// ".git/info/exclude" through the held git folder `git`.
Status migrate_legacy_exclusions(const RepositoryPlace& place, const Folder& git) {
    const auto& project = place.project;
    for (const char* candidate : {".codexorvel/history-exclude", ".claudeorvel/history-exclude"}) {
        auto path = project / candidate;
        if (!exists_following(path))
            continue;
        if (!fs::is_regular_file(fs::symlink_status(path)) || !lies_inside(path, project))
            return failure("History migration failed: " + path.string() +
                           " is not a regular file inside the project");
        TRY(check_no_links_on_way(project, ".git/info/exclude"));
        auto read = read_tree_file(*place.opening, candidate);
        if (!read)
            return failure(project.string() + "/" + read.error());
        if (!*read)
            continue; // gone since it was looked at
        std::string text((*read)->begin(), (*read)->end());
        if (auto written = write_held_git_file(git, "info/exclude", text); !written)
            return failure((project / ".git").string() + "/" + written.error());
        break;
    }
    return {};
}

// Moves an older layout's repository (`source`) to ".git" of the project folder the step holds:
// the legacy git folder is found through the held folder, must lie inside it, and is renamed
// relative to it (never through a link, never replacing anything). Its configuration and the
// exclusions are then written through the moved git folder, held open. Gives the moved folder's
// identity.
Result<FileIdentity> migrate_legacy(const RepositoryPlace& place, const fs::path& source) {
    const auto& project = place.project;
    // Never follow a link out of the project while moving folders around.
    if (fs::is_symlink(fs::symlink_status(source)))
        return failure("History migration failed: " + source.string() + " is a symbolic link");
    auto root = TRY(held_project_folder(place));
    auto root_path = root.location();
    if (!root_path)
        return failure(project.string() + ": " + root_path.error());
    auto held_source = root.handle_path() / source.lexically_relative(project);
    auto legacy = TRY(git_make<RepoHandle>(
        [&](git_repository** out) { return git_repository_open(out, held_source.c_str()); },
        "Corrupt legacy history repo: "));
    fs::path git_folder = fs::path(git_repository_path(legacy.get())).lexically_normal();
    if (git_folder.filename().empty())
        git_folder = git_folder.parent_path();
    legacy.reset();
    auto outside = [&] {
        return failure("History migration failed: the git folder of " + source.string() +
                       " lies outside the project");
    };
    if (!lies_inside(git_folder, *root_path))
        return outside();
    std::error_code error;
    auto canonical_git = fs::canonical(git_folder, error);
    auto canonical_root = fs::canonical(*root_path, error);
    if (error)
        return outside();
    auto relative = canonical_git.lexically_relative(canonical_root);
    auto entered = enter_entry(root, relative);
    if (!entered)
        return failure("History migration failed: " + entered.error());
    auto info = entered->parent.info(entered->name.c_str());
    if (!info || info->type != EntryType::Folder)
        return outside();
    auto moved = info->identity();
    if (auto renamed = entered->parent.rename(entered->name.c_str(), root, ".git", Replace::Never);
        !renamed)
        return failure("History migration failed: " + renamed.error());
    reach(HistoryInitStep::LegacyMoved);
    auto git = root.open_folder(".git");
    if (!git)
        return failure("History migration failed: " + git.error());
    if (TRY(git->identity()) != moved)
        return failure(repository_place_changed(project / ".git").error());
    auto held_root = root.handle_path() / ".";
    auto repo = TRY(git_make<RepoHandle>(
        [&](git_repository** out) { return git_repository_open(out, held_root.c_str()); }));
    // As before, a configuration that cannot be changed (a git holds its lock) stays as it is.
    (void)remove_repository_config(*git, repo.get(), {"core.worktree", "core.excludesfile"});
    TRY(migrate_legacy_exclusions(place, *git));
    return moved;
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
    auto text = TRY(read_held_text(place, ".gitignore"));
    if (noted && *noted && **noted == sha1_hex(text)) {
        auto block = text + k_gitignore_block;
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
        if (auto written = write_tree_file(*place.opening, ".gitignore", bytes, FilePermissions{});
            !written)
            return failure(place.project.string() + "/" + written.error());
    }
    return git->remove(k_gitignore_note, EntryType::File);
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
    auto text = read_held_text(place, ".gitignore");
    std::optional<std::string> note;
    if (text)
        note = sha1_hex(*text);
    auto git = TRY(create_repository_in_place(folder, note));
    reach(HistoryInitStep::RepositoryCreated);
    // From here on the project's path must lead to the repository just made.
    TRY(take_new_repository(place, git));
    if (!text)
        return failure(text.error());
    return finish_gitignore_block(place);
}

Status write_exclusion_lines(const RepositoryPlace& place) {
    const auto& project = place.project;
    auto repo = TRY(open_held_repo(place));
    TRY(check_repository_place(place, repo.get()));
    fs::path git_folder = common_git_folder(repo.get());
    if (git_folder.filename().empty())
        git_folder = git_folder.parent_path();
    // The file is read and written through the git folder the step holds; a shared folder of a
    // linked worktree (not held) is opened once, as it is now.
    std::optional<Folder> shared;
    const Folder* git = held_git_folder(place, repo.get());
    if (!git) {
        auto opened = Folder::open(git_folder);
        if (!opened)
            return failure(git_folder.string() + ": " + opened.error());
        shared.emplace(std::move(*opened));
        git = &*shared;
    }
    TRY(check_no_links_on_way(git_folder, "info/exclude"));
    auto read = read_held_git_file(*git, "info/exclude");
    if (!read)
        return failure(git_folder.string() + "/" + read.error());
    std::string text = read->value_or(std::string());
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

Result<bool> legacy_history_is_empty(const fs::path& folder) {
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        entries.push_back(*it);
    if (error)
        return failure(os_error_text(error));
    if (entries.empty())
        return true;
    if (entries.size() != 1 || entries[0].path().filename() != ".git")
        return false;
    auto status = entries[0].symlink_status(error);
    if (error || !fs::is_directory(status))
        return false;
    fs::directory_iterator inner(entries[0].path(), error);
    if (error)
        return failure(os_error_text(error));
    return inner == fs::directory_iterator();
}

Status prepare_history_repository(const fs::path& project, FileMap files, HistoryStop stop) {
    return prepare_history_repository(
        project, [&]() -> Result<FileMap> { return std::move(files); }, stop);
}

Status prepare_history_repository(const fs::path& project,
                                  const std::function<Result<FileMap>()>& scan, HistoryStop stop) {
    auto guard = TRY(lock_history(project, stop));
    // Every write of the step goes to the project folder and repository it began with.
    auto place = TRY(note_repository_place(project));
    RepositoryPlaceScope step(place);
    if (!open_history_repo(project)) {
        auto codex_history = project / ".codexorvel" / "history";
        auto claude_history = project / ".claudeorvel" / "history.git";
        if (entry_exists_no_follow(project / ".git"))
            return failure(
                "Existing .git cannot be opened; repair it before using document history");
        if (entry_exists_no_follow(codex_history)) {
            TRY(take_new_repository(place, TRY(migrate_legacy(place, codex_history))));
        } else if (entry_exists_no_follow(claude_history)) {
            if (fs::is_symlink(fs::symlink_status(claude_history)))
                return failure("History migration failed: " + claude_history.string() +
                               " is a symbolic link");
            if (TRY(legacy_history_is_empty(claude_history)))
                TRY(create_repository(place));
            else
                TRY(take_new_repository(place, TRY(migrate_legacy(place, claude_history))));
        } else {
            TRY(create_repository(place));
        }
    }
    if (!place.git)
        TRY(take_new_repository(place, std::nullopt));
    TRY(check_repository_place(place));
    // A creation cut before its ".gitignore" block was written is finished first.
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
    // Whether the first version exists is asked of the repository the step began with: a path
    // that leads to another one (with commits of its own) by now never answers for it.
    auto repo = TRY(open_history_repo(project));
    TRY(check_repository_place(place, repo.get()));
    if (head_commit(repo.get()))
        return {};
    repo.reset();
    TRY(forget_first_version(guard, project));
    auto files = TRY(scan());
    // The files scanned are the project's only if its path still names the folder of the step.
    TRY(check_repository_place(place));
    TRY(check_no_links_on_way(project, ".gitignore"));
    if (auto gitignore = read_tree_file(*place.opening, ".gitignore"); gitignore && *gitignore)
        files[".gitignore"] = std::move(**gitignore);
    TRY(check_not_stopped(stop));
    auto patch = TRY(changes_against_head(project, std::move(files)));
    TRY(check_not_stopped(stop));
    // A stop leaves no first version behind, and none recorded as made: the next call makes it.
    TRY(record_history_operation(guard, project, k_first_version_id,
                                 "docs(history): initial document", std::move(patch), nullptr,
                                 stop));
    (void)warn_unrecorded_project_names(guard, project);
    return {};
}

} // namespace quillora
