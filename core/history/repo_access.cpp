/*
 * Opens the Git repository around a project, translates document paths to and from paths in its
 * trees, and tells whether the repository is in a state in which history may commit. Path
 * translation rests on document_prefix, which places the project folder inside the working
 * directory; joining puts that prefix in front of a relative path and stripping takes it off
 * again. The checks run from cheap to costly: HEAD and its branch, then an operation in progress,
 * then the index against HEAD's tree. No state is kept here between calls, so a caller passes the
 * same repository handle through the steps.
 */
#include "core/history/repo_access.hpp"

#include "core/history/named_files.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/history/storage/object_store.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/name_rules.hpp"
#include "platform/fs/os_error.hpp"

#include <array>
#include <cctype>

namespace quillora {

namespace {

// Compared with whole path components, case included, at any depth: "a/target/b.tex" matches,
// "a/targets/b.tex" does not.
constexpr std::array<std::string_view, 8> k_excluded_folders = {
    ".git",   "venv",        ".orvel",      ".claudeorvel",
    "target", ".codexorvel", "__pycache__", "node_modules"};

// Written without the dot, since is_generated_file compares them with what follows the last dot of
// the name. A two-part ending can't be matched here and has its own test there.
constexpr std::array<std::string_view, 17> k_generated_extensions = {
    "fdb_latexmk", "synctex", "pdf", "aux", "log", "out", "toc", "lof", "lot",
    "fls",         "bbl",     "blg", "nav", "snm", "vrb", "bcf", "pyc"};

// The parts are views into `path`, so they must not outlive its characters. Empty parts are
// dropped: "a//b/" gives "a" and "b". The loop runs one past the end so that the last part, which
// no separator closes, is also taken.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || is_path_separator(path[i])) {
            if (i > start)
                parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Resolves links, so that two spellings of one folder compare equal; the folder must exist. The
// overload with an error code turns a failure into a Result instead of an exception.
Result<std::filesystem::path> canonical_folder(const std::filesystem::path& folder) {
    std::error_code error;
    auto canonical = std::filesystem::canonical(folder, error);
    if (error)
        return failure(os_error_text(error));
    return canonical;
}

} // namespace

// The project may lie below the repository's root: the open searches parent folders, across file
// system boundaries too. The handle is given out only after guard_repository_objects has succeeded
// on it; otherwise it is released on return.
Result<RepoHandle> open_history_repo(const std::filesystem::path& project) {
    ensure_git_initialized();
    // libgit2 opens the repository's files by name: none of them may keep it waiting.
    TRY(check_repository_files(project));
    auto repo = TRY(git_make<RepoHandle>(
        [&](git_repository** out) {
            return git_repository_open_ext(out, project.c_str(), GIT_REPOSITORY_OPEN_CROSS_FS,
                                           nullptr);
        },
        "Failed to open document repository: "));
    TRY(guard_repository_objects(repo.get()));
    return repo;
}

// The signature carries the time of the call, so one made earlier and reused would date a later
// commit wrongly.
Result<SignatureHandle> history_signature() {
    ensure_git_initialized();
    return git_make<SignatureHandle>(
        [](git_signature** out) { return git_signature_now(out, "Quillora", k_history_email); },
        "Failed to create signature: ");
}

// Gives the project folder's path below the working directory, with '/' between names, or an empty
// string when they are the same folder. With a working directory /w/thesis, the project
// /w/thesis/ch1 gives "ch1". Whole components are compared, so /w/thesis2 is not taken to be
// inside /w/thesis.
Result<std::string> document_prefix(git_repository* repo, const std::filesystem::path& project) {
    auto canonical_project = TRY(canonical_folder(project));
    // Within a step, the place is taken from a path that names the project folder the step began
    // with: a link put at the project's path meanwhile never places it elsewhere.
    if (const auto* place = current_repository_place(project)) {
        auto named = file_info(canonical_project, Links::Follow);
        if (!named || named->identity() != place->project_folder)
            return failure(repository_place_changed(project).error());
    }
    const char* workdir = git_repository_workdir(repo);
    if (!workdir)
        return failure("Bare repositories cannot hold document files");
    auto canonical_workdir = TRY(canonical_folder(workdir));
    auto project_it = canonical_project.begin();
    for (const auto& part : canonical_workdir) {
        // A path ending in a separator iterates with an empty last part, and libgit2 gives the
        // working directory with a trailing slash; counted as a name, that part would never match.
        if (part.empty())
            continue;
        while (project_it != canonical_project.end() && project_it->empty())
            ++project_it;
        if (project_it == canonical_project.end() || *project_it != part)
            return failure("Document is outside repository");
        ++project_it;
    }
    // The loop above used up the components shared with the working directory, so what is left of
    // the project path is the prefix.
    std::string prefix;
    for (; project_it != canonical_project.end(); ++project_it) {
        if (project_it->empty())
            continue;
        if (!prefix.empty())
            prefix += '/';
        prefix += project_it->string();
    }
    return prefix;
}

// Prefix "ch1" and "fig/./a.tex" give "ch1/fig/a.tex". A ".." is refused wherever it stands, even
// where it would stay inside the project, and so is a leading "." or separator. The result
// therefore has at least one name beyond the prefix and never names the project folder itself.
Result<std::string> join_document_path(const std::string& prefix, std::string_view relative) {
    if (relative.empty() || is_path_separator(relative.front()))
        return failure("Invalid document path");
    auto parts = split_components(relative);
    if (parts.empty())
        return failure("Invalid document path");
    // Only where the platform has drives is "c:" one; elsewhere it is a name like any other.
    auto first = parts.front();
    if (first == "." || is_drive_prefix(first))
        return failure("Invalid document path");
    std::string joined = prefix;
    for (auto part : parts) {
        if (part == ".")
            continue;
        if (part == "..")
            return failure("Invalid document path");
        if (!joined.empty())
            joined += '/';
        joined += part;
    }
    return joined;
}

Result<std::string> document_repo_path(git_repository* repo, const std::filesystem::path& project,
                                       std::string_view relative) {
    // The shape of the path is checked before anything is read.
    TRY(join_document_path("", relative));
    auto prefix = TRY(document_prefix(repo, project));
    return join_document_path(prefix, relative);
}

// Prefix "ch1" turns "ch1/a.tex" into "a.tex"; "ch10/a.tex" gives nothing, as a '0' stands where
// the '/' must be, and so do "ch1" and "ch1/", which name nothing below the folder. The length
// test comes first because it keeps the index `prefix.size()` in range.
std::optional<std::string> strip_document_prefix(const std::string& prefix,
                                                 std::string_view repo_path) {
    if (!prefix.empty() && (repo_path.size() <= prefix.size() + 1 ||
                            !repo_path.starts_with(prefix) || repo_path[prefix.size()] != '/'))
        return std::nullopt;
    // A name is kept as the tree holds it: a byte that separates no names on this platform is
    // part of the name, never a folder's end.
    return std::string(prefix.empty() ? repo_path : repo_path.substr(prefix.size() + 1));
}

// Splits at '/' alone, as Git's trees do, then refuses a name holding another separator of this
// platform. Such a name is one entry in the tree but would be read as a folder and a file on disk.
bool can_hold_document_path(std::string_view path) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        auto name = path.substr(start, i - start);
        if (!can_name_file(name))
            return false;
        for (char c : name)
            if (is_path_separator(c))
                return false;
        start = i + 1;
    }
    return true;
}

// Paths outside the project are dropped without an error, so the result can be shorter than the
// input; the order is kept.
Result<std::vector<std::string>> document_paths_from_repo(git_repository* repo,
                                                          const std::filesystem::path& project,
                                                          std::vector<std::string> repo_paths) {
    auto prefix = TRY(document_prefix(repo, project));
    std::vector<std::string> paths;
    for (const auto& repo_path : repo_paths)
        if (auto inside = strip_document_prefix(prefix, repo_path))
            paths.push_back(std::move(*inside));
    return paths;
}

// The last component is tested like the others, so a plain file named "target" counts as well.
bool in_excluded_folder(std::string_view path) {
    for (auto part : split_components(path))
        for (auto name : k_excluded_folders)
            if (part == name)
                return true;
    return false;
}

bool is_generated_file(std::string_view path) {
    std::size_t start = path.size();
    while (start > 0 && !is_path_separator(path[start - 1]))
        --start;
    std::string_view name = path.substr(start);
    if (name == ".env" || name.starts_with(".env."))
        return true;
    if (in_excluded_folder(path))
        return true;
    // Here the last dot would give only "gz" or "xml", which are not in the list of extensions.
    if (path.ends_with(".synctex.gz") || path.ends_with(".run.xml"))
        return true;
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension: ".log" is not generated, while
    // "main.log" is.
    if (dot == std::string_view::npos || dot == 0)
        return false;
    auto extension = name.substr(dot + 1);
    for (auto candidate : k_generated_extensions)
        if (extension == candidate)
            return true;
    return false;
}

// True only for a generated file that HEAD's tree does not hold; one that was committed gives
// false. Where this can't be determined, because the repository won't open, HEAD has no readable
// tree or the path is refused, the answer stays true. Other files return false before the
// repository is opened.
bool history_path_state(const std::filesystem::path& project, std::string_view relative) {
    if (!is_generated_file(relative))
        return false;
    auto repo = open_history_repo(project);
    if (!repo)
        return true;
    auto tree = head_tree(repo->get());
    if (!tree)
        return true;
    auto repo_path = document_repo_path(repo->get(), project, relative);
    if (!repo_path)
        return true;
    git_tree_entry* entry = nullptr;
    if (git_tree_entry_bypath(&entry, tree.get(), repo_path->c_str()) < 0)
        return true;
    git_tree_entry_free(entry);
    return false;
}

// Null stands for a branch without commits and for a read error alike; a caller that must tell
// them apart uses check_head_unborn.
CommitHandle head_commit(git_repository* repo) {
    git_reference* head = nullptr;
    if (git_repository_head(&head, repo) < 0)
        return nullptr;
    // Owned before the peel, so that the reference is released on both ways out.
    ReferenceHandle owned(head);
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, head, GIT_OBJECT_COMMIT) < 0)
        return nullptr;
    return CommitHandle(reinterpret_cast<git_commit*>(peeled));
}

TreeHandle head_tree(git_repository* repo) {
    auto commit = head_commit(repo);
    if (!commit)
        return nullptr;
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit.get()) < 0)
        return nullptr;
    return TreeHandle(tree);
}

// A null `head` stands for a branch without commits, and then the answer is true only if HEAD
// resolves to no id.
bool head_is(git_repository* repo, const git_commit* head) {
    git_oid now{};
    bool born = git_reference_name_to_id(&now, repo, "HEAD") == 0;
    return head ? born && git_oid_equal(&now, git_commit_id(head)) : !born;
}

// Gives the full reference name, such as "refs/heads/main". HEAD is read as a symbolic reference
// and not resolved, so this also works before the branch has its first commit; that is why the
// unborn and not-found codes are let through.
Result<std::string> check_history_branch(git_repository* repo) {
    int detached = git_repository_head_detached(repo);
    if (detached < 0 && detached != GIT_EUNBORNBRANCH && detached != GIT_ENOTFOUND)
        return failure(git_error_text(detached));
    if (detached == 1)
        return failure("History paused: check out a branch before committing");
    auto head = TRY(git_make<ReferenceHandle>(
        [&](git_reference** out) { return git_reference_lookup(out, repo, "HEAD"); }));
    const char* target = git_reference_symbolic_target(head.get());
    if (!target)
        return failure("HEAD has no branch");
    return std::string(target);
}

// The branch is checked first, so a rebase that has detached HEAD is reported as a missing branch
// rather than as an operation in progress.
Status check_repository_idle(git_repository* repo) {
    TRY(check_history_branch(repo));
    if (git_repository_state(repo) != GIT_REPOSITORY_STATE_NONE)
        return failure("History paused during a Git merge, rebase or other operation");
    return {};
}

// `head_index`, when given, holds HEAD's entries already and spares reading the tree if nothing
// differs. A difference or a conflict is not yet a failure: the comparison is then made again with
// HEAD's tree, and that one decides and words the error.
Status check_index_quiet(git_repository* repo, git_index* index, git_index* head_index) {
    if (head_index && !git_index_has_conflicts(index) && stages_nothing(index, head_index))
        return {};
    auto head = head_tree(repo);
    // A null tree may also come from a read error. Without this check an unreadable HEAD would be
    // compared as if it had no files.
    if (!head)
        TRY(check_head_unborn(repo));
    return check_index_quiet_against(repo, head.get(), index);
}

// Repeats the lookups of head_tree but keeps their error codes. It succeeds for a branch without
// commits and also when HEAD's commit and tree can be read; only a real read error fails.
Status check_head_unborn(git_repository* repo) {
    git_oid id{};
    int code = git_reference_name_to_id(&id, repo, "HEAD");
    if (code < 0 && code != GIT_ENOTFOUND && code != GIT_EUNBORNBRANCH)
        return failure(git_error_text(code));
    if (code == 0) {
        git_commit* commit = nullptr;
        if (int looked = git_commit_lookup(&commit, repo, &id); looked < 0)
            return failure(git_error_text(looked));
        git_tree* tree = nullptr;
        int read = git_commit_tree(&tree, commit);
        git_commit_free(commit);
        if (read < 0)
            return failure(git_error_text(read));
        git_tree_free(tree);
    }
    // An unborn HEAD leaves libgit2's error text set; cleared, it can't be mistaken for the cause
    // of a later failure.
    git_error_clear();
    return {};
}

Status check_index_quiet_against(git_repository*, git_tree* head, git_index* index) {
    if (git_index_has_conflicts(index))
        return failure("History paused: resolve Git conflicts first");
    // HEAD's entries as an index of their own, compared as `git diff --cached` compares them.
    auto entries = TRY(git_make<IndexHandle>([](git_index** out) { return git_index_new(out); }));
    // With no tree the entries stay empty, so before the first commit a file added to the index
    // counts as staged.
    if (head) {
        if (int code = git_index_read_tree(entries.get(), head); code < 0)
            return failure(git_error_text(code));
    }
    if (!stages_nothing(index, entries.get()))
        return failure("History paused: commit or unstage externally staged changes first");
    return {};
}

// The idle check goes first, so that during a merge the message names the operation and not the
// conflicts or staged files it brought.
Status check_repository_quiet(git_repository* repo) {
    TRY(check_repository_idle(repo));
    auto index = TRY(read_repository_index(repo));
    return check_index_quiet(repo, index.get());
}

// Compares whole lines, so the id "12" is not found in a line ending in "123". The trailer is
// accepted on any line of the message, not only in its last paragraph.
bool has_operation_trailer(std::string_view message, std::string_view operation_id) {
    std::string trailer = "Orvel-Operation: ";
    trailer += operation_id;
    std::size_t start = 0;
    while (start <= message.size()) {
        auto end = message.find('\n', start);
        bool last = end == std::string_view::npos;
        auto line = message.substr(start, last ? std::string_view::npos : end - start);
        // Only a line closed by '\n' loses its '\r', which there belongs to the line ending; on
        // the last line it is part of the text.
        if (!last && line.ends_with('\r'))
            line.remove_suffix(1);
        if (line == trailer)
            return true;
        if (last)
            break;
        start = end + 1;
    }
    return false;
}

} // namespace quillora
