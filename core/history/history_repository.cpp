#include "core/history/history_repository.hpp"
#include "core/history/config_edit.hpp"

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

// Text read as UTF-8; a missing file is empty text.
Result<std::string> read_optional_text(const fs::path& path) {
    if (!exists_following(path) && !entry_exists_no_follow(path))
        return std::string();
    auto text = read_file_text(path);
    if (!text)
        return failure(text.error());
    try {
        (void)Json(*text).dump();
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

// Removes `names` from the repository's own configuration under a step's marker: the
// "config.lock" a kill may leave holds the exact text noted, and is the next step's to clear
// (StepMarker); a live git's never is.
Status remove_repository_config(git_repository* repo, const std::vector<std::string>& names) {
    auto marker = TRY(StepMarker::begin(repo));
    return remove_config_entries(marker, common_git_folder(repo), names);
}

Status migrate_legacy(const fs::path& project, const fs::path& source) {
    // Never follow a link out of the project while moving folders around.
    if (fs::is_symlink(fs::symlink_status(source)))
        return failure("History migration failed: " + source.string() + " is a symbolic link");
    auto legacy = TRY(git_make<RepoHandle>(
        [&](git_repository** out) { return git_repository_open(out, source.c_str()); },
        "Corrupt legacy history repo: "));
    fs::path git_folder = fs::path(git_repository_path(legacy.get())).lexically_normal();
    if (git_folder.filename().empty())
        git_folder = git_folder.parent_path();
    legacy.reset();
    if (fs::is_symlink(fs::symlink_status(git_folder)) || !lies_inside(git_folder, project))
        return failure("History migration failed: the git folder of " + source.string() +
                       " lies outside the project");
    if (::rename(git_folder.c_str(), (project / ".git").c_str()) != 0)
        return failure("History migration failed: " + os_error_text(errno));
    auto repo = TRY(git_make<RepoHandle>(
        [&](git_repository** out) { return git_repository_open(out, project.c_str()); }));
    // As before, a configuration that cannot be changed (a git holds its lock) stays as it is.
    (void)remove_repository_config(repo.get(), {"core.worktree", "core.excludesfile"});
    for (const char* candidate : {".codexorvel/history-exclude", ".claudeorvel/history-exclude"}) {
        auto path = project / candidate;
        if (!exists_following(path))
            continue;
        if (!fs::is_regular_file(fs::symlink_status(path)) || !lies_inside(path, project))
            return failure("History migration failed: " + path.string() +
                           " is not a regular file inside the project");
        TRY(check_no_links_on_way(project, ".git/info/exclude"));
        auto text = TRY(read_file_text(path));
        // Through an opening of the project: a link put in the way meanwhile is not followed.
        TRY(write_project_text(project, ".git/info/exclude", text));
        break;
    }
    return {};
}

std::function<void(HistoryInitStep)>& init_hook() {
    static std::function<void(HistoryInitStep)> hook;
    return hook;
}

void reach(HistoryInitStep step) {
    if (auto& hook = init_hook())
        hook(step);
}

// Appends the ignore block to ".gitignore" when the git folder holds the note of its creation
// and ".gitignore" still holds the text noted (a creation cut before the block was written; one
// cut after it finds other text), then removes the note. A creation's aside folders that a kill
// left in the project go too.
Status finish_gitignore_block(const fs::path& project, const fs::path& git_folder) {
    auto note = git_folder / k_gitignore_note;
    if (!entry_exists_no_follow(note))
        return {};
    if (auto folder = Folder::open(project))
        remove_abandoned_init_folders(*folder);
    auto noted = read_file_text(note);
    TRY(check_no_links_on_way(project, ".gitignore"));
    auto text = TRY(read_optional_text(project / ".gitignore"));
    if (noted && *noted == sha1_hex(text))
        TRY(write_project_text(project, ".gitignore", text + k_gitignore_block));
    return remove_file(note);
}

// Creates the repository in the project folder the step began with (`place`), reached through
// its open handle: a project path swapped for a link meanwhile never gets a repository in the
// folder the link names. It is made aside and put in place whole (create_repository_in_place).
// Then notes the new git folder in `place`.
Status create_repository(const fs::path& project, RepositoryPlace& place) {
    auto folder = Folder::open(project);
    if (!folder)
        return failure(project.string() + ": " + folder.error());
    auto identity = folder->identity();
    if (!identity)
        return failure(project.string() + ": " + identity.error());
    if (*identity != place.project_folder)
        return repository_place_changed(project);
    reach(HistoryInitStep::ProjectOpened);
    remove_abandoned_init_folders(*folder);
    // The text the block goes after, noted in the new repository: a creation cut before the
    // block is written is finished by the next step. One that cannot be read is left as it is,
    // and the repository is still made.
    TRY(check_no_links_on_way(project, ".gitignore"));
    auto text = read_optional_text(project / ".gitignore");
    std::optional<std::string> note;
    if (text)
        note = sha1_hex(*text);
    auto git = TRY(create_repository_in_place(*folder, note));
    reach(HistoryInitStep::RepositoryCreated);
    // From here on the project's path must lead to the repository just made.
    auto noted = TRY(note_repository_place(project));
    if (noted.project_folder != place.project_folder || noted.git != git)
        return repository_place_changed(noted.git_folder.empty() ? project : noted.git_folder);
    place = std::move(noted);
    if (!text)
        return failure(text.error());
    return finish_gitignore_block(project, place.git_folder);
}

Status write_exclusion_lines(const fs::path& project, const RepositoryPlace& place) {
    auto repo = TRY(open_history_repo(project));
    TRY(check_repository_place(place, repo.get()));
    const char* common = git_repository_commondir(repo.get());
    fs::path git_folder = fs::path(common ? common : git_repository_path(repo.get()));
    git_folder = git_folder.lexically_normal();
    if (git_folder.filename().empty())
        git_folder = git_folder.parent_path();
    // The file is read and written through the git folder opened once; the step's own git
    // folder must be the very one noted when the step began (a link put at its path since is
    // never written through). A shared folder of a linked worktree is opened as it is now.
    TRY(check_no_links_on_way(git_folder, "info/exclude"));
    std::optional<FileIdentity> expected;
    if (place.git && git_folder == place.git_folder)
        expected = place.git;
    auto opened = TreeWriter::open(git_folder, expected);
    if (!opened) {
        if (opened.error().find(TreeWriter::k_moved_text) != std::string::npos)
            return repository_place_changed(git_folder);
        return failure(git_folder.string() + ": " + opened.error());
    }
    auto& writer = *opened;
    auto read = read_tree_file(writer, "info/exclude");
    if (!read)
        return failure(git_folder.string() + "/" + read.error());
    std::string text = *read ? std::string((*read)->begin(), (*read)->end()) : std::string();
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
    // Through the git folder opened above as the step's own: a link put at its path since the
    // check is never written through (the write fails as moved).
    auto written =
        write_tree_file(writer, "info/exclude",
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written)
        return failure(git_folder.string() + "/" + written.error());
    return {};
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
            TRY(migrate_legacy(project, codex_history));
        } else if (entry_exists_no_follow(claude_history)) {
            if (fs::is_symlink(fs::symlink_status(claude_history)))
                return failure("History migration failed: " + claude_history.string() +
                               " is a symbolic link");
            if (TRY(legacy_history_is_empty(*place.opening, ".claudeorvel/history.git")))
                TRY(create_repository(project, place));
            else
                TRY(migrate_legacy(project, claude_history));
        } else {
            TRY(create_repository(project, place));
        }
    }
    if (!place.git)
        place = TRY(note_repository_place(project));
    TRY(check_repository_place(place));
    // A creation cut before its ".gitignore" block was written is finished first.
    TRY(finish_gitignore_block(project, place.git_folder));
    TRY(write_exclusion_lines(project, place));
    reach(HistoryInitStep::ExclusionsWritten);
    {
        auto codex_history = project / ".codexorvel" / "history";
        if (!exists_following(codex_history / ".git") && exists_following(codex_history)) {
            auto repo = open_history_repo(project);
            if (repo) {
                auto git_folder = fs::path(git_repository_path(repo->get())).lexically_normal();
                auto expected = (project / ".git/").lexically_normal();
                std::error_code error;
                if (fs::equivalent(git_folder, expected, error))
                    (void)remove_repository_config(repo->get(), {"core.worktree"});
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
    if (auto gitignore = read_file_text(project / ".gitignore"))
        files[".gitignore"] = Bytes(gitignore->begin(), gitignore->end());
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
