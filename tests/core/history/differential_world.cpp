/*
 * Builds a project folder with its own git repository from a seed, then alters it step by step,
 * giving a test awkward but repeatable input. The draws here go through below() to one generator,
 * which random() also hands to callers, so an added or removed draw shifts what later calls
 * produce. make_first_tree() has to come before change(), since the operations need the folder and
 * its repository. change() runs weighted random operations and one more fixed by the round; they
 * find targets through any_file(), random_folder() or git's own list and may do nothing when none
 * fits. Git runs as a child process through run_git().
 */
#include "tests/core/history/differential_world.hpp"

#include "tests/support/forked_child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::testing {

namespace fs = std::filesystem;

// The -C pair goes in front because git takes it as a global option, which must stand before the
// subcommand.
ProgramRun run_git(const fs::path& folder, std::vector<std::string> args) {
    args.insert(args.begin(), {"-C", folder.string()});
    return run_program("git", args);
}

namespace {

// "a" and "a\\b" are also in the file pool, so a folder can land where a file was wanted and the
// other way round; the operations have to cope with both.
const std::vector<std::string> k_folder_names = {
    "sub dir", "-dash", "ü",  "a\\b",        "x:y",          "deep", "data",
    "build",   "ch",    "d1", ".hidden",     "env",          "venv", "target",
    "keep",    "figs",  "a",  "__pycache__", "node_modules", "c:",   "--opt"};

// Several names are chosen to be misread: a leading dash looks like an option, "#hash.tex" like a
// comment in an ignore file, "[br].tex" and "star*.tex" like patterns, and "a\\b" like a path with
// two parts.
const std::vector<std::string> k_file_names = {"main.tex",
                                               "a b.tex",
                                               "ünï.tex",
                                               "a\\b",
                                               "a:b",
                                               "c:notes.tex",
                                               "-lead.tex",
                                               "--x",
                                               "#hash.tex",
                                               "x~",
                                               "UPPER.TEX",
                                               "日本.tex",
                                               "q\"u.tex",
                                               "[br].tex",
                                               "star*.tex",
                                               "keep.txt",
                                               "d.txt",
                                               "file.pdf",
                                               "x.aux",
                                               "m.synctex.gz",
                                               ".env.local",
                                               "notes.env",
                                               "a.nav",
                                               ".hidden.tex",
                                               "a",
                                               "b",
                                               "fig.PDF",
                                               "r.bib",
                                               "s.sty",
                                               "e\xcc\x81.tex",
                                               "back\\slash.tex",
                                               "top.tex",
                                               "x.log",
                                               "run.run.xml",
                                               "ab",
                                               "e.tex"};

// The patterns are aimed at names in the two pools above. Git lets the last matching rule win, so
// the order they are drawn in matters: "*.bib" followed by "!r.bib" keeps r.bib, the reverse
// ignores it. A trailing slash limits a rule to folders. C++ escaping halves the backslashes, so
// "a\\\\b" reaches git as a\\b, which matches the file a\b.
const std::vector<std::string> k_rules = {
    "*.txt",       "!keep.txt", "build/",        "d*/",        "!*/",
    "/top.tex",    "*.bib",     "!r.bib",        "[ab]",       "[ab]*",
    "!*.tex",      "deep/",     "**/data/*.tex", "sub\\ dir/", "!*.pdf",
    "!*.aux",      "ü*",        "x:y/",          "a\\\\b",     "-*",
    "# a comment", "ch/**",     "!ch/keep.txt",  "!*.sty",     "e*",
    "figs/",       "*.tex",     "!main.tex",     "a",          "!a",
    "*~",          "c:*",       "!.env.local"};

// Matches a ".git" file as well as a folder, since a repository with a separate git folder has a
// file there.
bool is_named_git(const fs::path& path) {
    return path.filename() == ".git";
}

// Yes for the application's own state folder at the top of `project` and what lies in it: the
// history's state file is not a user's document, and a change to it is no change of the project
// (a file in the folder's way makes every step fail, as it must).
bool world_in_state_folder(const fs::path& project, const fs::path& path) {
    // The comparison is on path text alone and looks at the first part below the project:
    // .codexorvel/x is inside, deep/.codexorvel/x is not.
    auto relative = path.lexically_relative(project);
    return !relative.empty() && *relative.begin() == ".codexorvel";
}

// Creates no parent folders and reports no failure: if the file can't be opened, nothing is
// written and the caller goes on.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace

// m_project is built from the member m_scratch, as the parameter has been moved from by then; this
// relies on m_scratch being declared before m_project. Nothing is created on disk yet.
DifferentialWorld::DifferentialWorld(fs::path scratch, std::uint64_t seed, DifferentialSize size)
    : m_scratch(std::move(scratch)), m_project(m_scratch / "project"), m_random(seed),
      m_size(size) {}

// Gives a number from 0 to n - 1. For n == 0 it returns 0 without dividing by zero and without
// advancing the generator.
std::size_t DifferentialWorld::below(std::size_t n) {
    return n == 0 ? 0 : static_cast<std::size_t>(m_random() % n);
}

// below(100) gives 0 to 99, so 0 percent never holds and 100 always does. Each call costs one
// draw, whatever the answer.
bool DifferentialWorld::chance(int percent) {
    return static_cast<int>(below(100)) < percent;
}

// The pool must not be empty: below(0) returns 0, and index 0 would then be out of range.
std::string DifferentialWorld::pick(const std::vector<std::string>& pool) {
    return pool[below(pool.size())];
}

// About 5% of the files are empty by choice, some 9.5% (10% of the rest) have 3000 to 7999 bytes,
// and the others have 0 to 199.
std::string DifferentialWorld::content() {
    std::size_t size = chance(5) ? 0 : chance(10) ? 3000 + below(5000) : below(200);
    std::string text(size, ' ');
    // Roughly one byte in fifty may take any value, so NUL bytes, line breaks and invalid UTF-8
    // turn up among the lowercase letters.
    for (auto& c : text)
        c = static_cast<char>(chance(2) ? below(256) : 'a' + below(26));
    return text;
}

// Lists regular files below the project, with symbolic links on request. The iterator doesn't
// follow directory links, so a link to "." can't send it round in circles. Files of nested
// repositories are included, and only what is named ".git" is left out. An error ends the walk and
// what was found so far is returned.
std::vector<fs::path> DifferentialWorld::files(bool with_links) const {
    std::vector<fs::path> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(m_project, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (is_named_git(it->path())) {
            // is_directory() follows links, hence the second test: recursion is switched off for a
            // real ".git" folder, while a file or link of that name is just skipped.
            if (it->is_directory(error) && !it->is_symlink(error))
                it.disable_recursion_pending();
            continue;
        }
        auto status = it->symlink_status(error);
        if (status.type() == fs::file_type::regular ||
            (with_links && status.type() == fs::file_type::symlink))
            found.push_back(it->path());
    }
    // Directory order depends on the file system; without sorting, the same seed would pick
    // different files on another machine.
    std::sort(found.begin(), found.end());
    return found;
}

// Real folders only, the project itself included, so the list is never empty and random_folder()
// can index it unchecked.
std::vector<fs::path> DifferentialWorld::folders() const {
    std::vector<fs::path> found{m_project};
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(m_project, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (is_named_git(it->path())) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->symlink_status(error).type() == fs::file_type::directory)
            found.push_back(it->path());
    }
    // The project's path is a prefix of the others, so it stays at index 0 after sorting;
    // folder_to_file() relies on that.
    std::sort(found.begin(), found.end());
    return found;
}

// Yields a regular file, never a link. It also returns nothing when the draw hits the state
// folder, without a second try, so an empty result doesn't mean the project has no files.
std::optional<fs::path> DifferentialWorld::any_file() {
    auto all = files();
    if (all.empty())
        return std::nullopt;
    auto picked = all[below(all.size())];
    if (world_in_state_folder(m_project, picked))
        return std::nullopt;
    return picked;
}

// Returns a path relative to the project, with an empty string for the project itself. Unless
// existing_only is set, up to two more names are appended, and those folders may not exist yet.
std::string DifferentialWorld::random_folder(bool existing_only) {
    auto existing = folders();
    fs::path folder = existing[below(existing.size())];
    if (!existing_only) {
        int deeper = static_cast<int>(below(3));
        for (int i = 0; i < deeper; ++i)
            folder /= pick(k_folder_names);
    }
    auto relative = folder.lexically_relative(m_project).generic_string();
    // lexically_relative() calls the project itself "."; clearing it lets callers build "name"
    // rather than "./name" for git.
    if (relative == ".")
        relative.clear();
    // Never deeper than the size allows.
    if (std::count(relative.begin(), relative.end(), '/') >= m_size.depth)
        return {};
    // Slashes are one fewer than folders. With a depth of 4, "a/b/c/d" has three and passes; a
    // fifth folder makes four, and the project itself is returned instead.
    return relative;
}

void DifferentialWorld::add_file() {
    auto folder = m_project / random_folder(false);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return; // a file stands on the way
    auto path = folder / pick(k_file_names);
    // symlink_status() looks at the entry itself. A folder can already have the drawn name, "a"
    // for instance, and is then left as it is.
    if (fs::is_directory(fs::symlink_status(path)))
        return;
    write_file(path, content());
}

void DifferentialWorld::modify_file() {
    if (auto path = any_file())
        write_file(*path, content());
}

// Changes content while size and modification time stay the same, which a comparison of those two
// alone can't notice. The change time still moves, because utimensat() can't set it.
void DifferentialWorld::same_size_rewrite() {
    auto path = any_file();
    if (!path)
        return;
    struct stat before {};
    // An empty file has no other content of the same size, so it is passed over.
    if (::lstat(path->c_str(), &before) != 0 || before.st_size == 0)
        return;
    std::string text(static_cast<std::size_t>(before.st_size), 'Z');
    // Uppercase letters make a real difference likely, as content() writes mostly lowercase ones.
    for (auto& c : text)
        c = static_cast<char>('A' + below(26));
    write_file(*path, text);
    // The times were read before the write and are put back after it; the other way round, the
    // write would set a new modification time again.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, path->c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void DifferentialWorld::delete_file() {
    if (auto path = any_file())
        fs::remove(*path);
}

void DifferentialWorld::file_to_folder() {
    auto path = any_file();
    if (!path)
        return;
    // The file has to go first, since a folder can't be created under a name that is taken.
    fs::remove(*path);
    fs::create_directory(*path);
    write_file(*path / pick(k_file_names), content());
}

void DifferentialWorld::folder_to_file() {
    auto all = folders();
    if (all.size() < 2)
        return;
    // Index 0 is the project and must survive. With four folders, below(3) gives 0 to 2, so one of
    // indexes 1 to 3 is replaced.
    auto folder = all[1 + below(all.size() - 1)];
    if (world_in_state_folder(m_project, folder))
        return;
    // Takes everything below with it, nested repositories included. The project's own ".git" can't
    // be drawn because folders() leaves it out.
    fs::remove_all(folder);
    write_file(folder, content());
}

void DifferentialWorld::write_gitignore() {
    auto folder = m_project / random_folder(true);
    std::string text;
    // One to four rules, possibly repeated, replace whatever the folder's .gitignore held before.
    for (std::size_t i = 0, n = 1 + below(4); i < n; ++i)
        text += pick(k_rules) + "\n";
    write_file(folder / ".gitignore", text);
}

void DifferentialWorld::write_info_exclude() {
    auto path = m_project / ".git" / "info" / "exclude";
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // What stands before the marker is kept and what follows is dropped, so repeated calls swap
    // this generator's rules instead of piling them up. A missing file reads as empty text and is
    // created below.
    auto marker = text.find("# differential\n");
    if (marker != std::string::npos)
        text.resize(marker);
    text += "# differential\n";
    for (std::size_t i = 0, n = 1 + below(3); i < n; ++i)
        text += pick(k_rules) + "\n";
    fs::create_directories(path.parent_path());
    write_file(path, text);
}

void DifferentialWorld::write_user_excludes() {
    std::string text;
    // Zero to two rules, so the file may be empty. It lies in the scratch folder, outside the
    // project, and takes effect through core.excludesFile.
    for (std::size_t i = 0, n = below(3); i < n; ++i)
        text += pick(k_rules) + "\n";
    write_file(excludes_file(), text);
}

// Makes a repository with one commit inside the project and, if asked, commits it to the project
// as a submodule entry. Only that entry is recorded; no .gitmodules file is written.
void DifferentialWorld::nested_repository(bool commit_it_as_submodule) {
    auto parent = random_folder(true);
    // The counter grows with each call and never falls, so a name such as "nest3" is not used
    // again even after its folder is deleted.
    auto relative = (parent.empty() ? "" : parent + "/") + "nest" + std::to_string(++m_nested);
    auto folder = m_project / relative;
    fs::create_directories(folder);
    for (std::size_t i = 0, n = 1 + below(3); i < n; ++i)
        write_file(folder / pick(k_file_names), content());
    // Half keep their git folder elsewhere behind a ".git" file, as submodules do.
    ProgramRun made;
    if (chance(50)) {
        auto git_dir = m_scratch / "git-dirs" / std::to_string(m_nested);
        fs::create_directories(git_dir.parent_path());
        made =
            run_git(folder, {"init", "-q", "-b", "main", "--separate-git-dir", git_dir.string()});
    } else {
        made = run_git(folder, {"init", "-q", "-b", "main"});
    }
    // Never a commit of the project's own repository in its place.
    EXPECT_EQ(made.exit_code, 0) << made.output;
    // Without its own ".git", git run in this folder would search upwards and find the project's
    // repository. symlink_status() accepts a file or a folder there.
    if (made.exit_code != 0 || !fs::exists(fs::symlink_status(folder / ".git")))
        return;
    run_git(folder, {"add", "-A"});
    // The commit has to exist before the project adds the folder, since git refuses to add a
    // repository that has none checked out.
    run_git(folder, {"commit", "-q", "--allow-empty", "-m", "nested"});
    if (commit_it_as_submodule) {
        // -f gets the entry in even when an ignore rule covers the path, and "--" keeps a path
        // with a leading dash from being read as an option.
        run_git(m_project, {"add", "-f", "--", relative});
        run_git(m_project, {"commit", "-q", "-m", "user: submodule"});
    }
}

void DifferentialWorld::move_nested_head() {
    // Tries the newest number first and falls back to older ones, as a nested folder may have been
    // deleted or turned into a file meanwhile. Only one repository moves per call.
    for (int n = m_nested; n >= 1; --n) {
        for (const auto& folder : folders()) {
            if (folder.filename() != "nest" + std::to_string(n))
                continue;
            // A new commit here leaves the commit recorded in the project behind, if this folder
            // was committed there as a submodule.
            write_file(folder / "moved.tex", content());
            run_git(folder, {"add", "-A"});
            run_git(folder, {"commit", "-q", "-m", "nested moves"});
            return;
        }
    }
}

// 40% of the links aim at a file, 30% at their own folder and 30% at nothing. A name already taken
// sets the error code and leaves things as they were.
void DifferentialWorld::add_link() {
    auto folder = m_project / random_folder(true);
    auto path = folder / (pick(k_file_names) + "-link");
    std::error_code error;
    if (chance(40)) {
        // The target is written relative to the link's folder: from deep to data/x.aux it becomes
        // ../data/x.aux.
        if (auto target = any_file())
            fs::create_symlink(target->lexically_relative(folder), path, error);
    } else if (chance(50)) {
        fs::create_directory_symlink(".", path, error);
    } else {
        fs::create_symlink("nowhere", path, error);
    }
}

void DifferentialWorld::tracked_file_to_link() {
    // With -z git separates names by NUL and doesn't quote them; otherwise names with a backslash
    // or non-ASCII letters would arrive escaped and match no file.
    auto listed = run_git(m_project, {"ls-files", "-z"}).output;
    std::vector<std::string> tracked;
    for (std::size_t at = 0; at < listed.size();) {
        auto end = listed.find('\0', at);
        tracked.push_back(listed.substr(at, end - at));
        at = end + 1;
    }
    // The index also lists files deleted from disk, submodules and links; only paths that are
    // still regular files can be swapped.
    std::erase_if(tracked, [&](const std::string& path) {
        return fs::symlink_status(m_project / path).type() != fs::file_type::regular;
    });
    if (tracked.empty())
        return;
    auto path = m_project / tracked[below(tracked.size())];
    // The target lies outside the project, so its text can reach a snapshot only by following the
    // link instead of storing it as a link.
    write_file(m_scratch / "secret.txt", "TOP SECRET\n");
    fs::remove(path);
    fs::create_symlink(m_scratch / "secret.txt", path);
}

void DifferentialWorld::user_commits_link() {
    auto folder = random_folder(true);
    auto relative = (folder.empty() ? "" : folder + "/") + "committed-link";
    std::error_code error;
    fs::create_symlink("main.tex", m_project / relative, error);
    // A second call for the same folder finds the name taken and ends here, without a commit.
    if (error)
        return;
    run_git(m_project, {"add", "-f", "--", relative});
    run_git(m_project, {"commit", "-q", "-m", "user: link"});
}

void DifferentialWorld::toggle_exec_bit() {
    auto path = any_file();
    if (!path)
        return;
    // Git records just the owner's execute bit. A file of mode 0644 becomes 0754 here, and the
    // next toggle takes it back to 0644.
    bool executable = (fs::status(*path).permissions() & fs::perms::owner_exec) != fs::perms::none;
    fs::permissions(*path, fs::perms::owner_exec | fs::perms::group_exec,
                    executable ? fs::perm_options::remove : fs::perm_options::add);
}

void DifferentialWorld::user_commits_forced() {
    auto path = any_file();
    if (!path)
        return;
    auto relative = path->lexically_relative(m_project).string();
    // -f can make an ignored file tracked, a case where ignore rules no longer apply to it. The
    // commit is skipped when the add fails.
    if (run_git(m_project, {"add", "-f", "--", relative}).exit_code == 0)
        run_git(m_project, {"commit", "-q", "-m", "user: forced"});
}

// Git doesn't look inside an excluded folder, so "!keep.txt" can't bring back build/keep.txt,
// although it does keep a keep.txt lying beside build.
void DifferentialWorld::negation_below_excluded_folder() {
    auto folder = m_project / random_folder(true);
    write_file(folder / ".gitignore", "build/\n*.txt\n!keep.txt\n");
    std::error_code error;
    fs::create_directories(folder / "build", error);
    write_file(folder / "build" / "keep.txt", content());
}

// The repository comes before the excludes setting and info/exclude, which live in it. Without
// with_head the branch has no commit yet, a state of its own worth comparing.
void DifferentialWorld::make_first_tree(bool with_head) {
    fs::create_directories(m_project);
    run_git(m_project, {"init", "-q", "-b", "main"});
    run_git(m_project, {"config", "core.excludesFile", excludes_file().string()});
    write_user_excludes();
    write_file(m_project / "main.tex", "\\documentclass{article}\n");
    for (int i = 0; i < m_size.files; ++i)
        add_file();
    // Names git keeps as they are on Linux, and a large folder.
    for (auto name : {"a\\b", "c:notes.tex", "a:b"})
        write_file(m_project / name, content());
    fs::create_directories(m_project / "big");
    for (int i = 0; i < m_size.large_folder; ++i)
        write_file(m_project / "big" / ("f" + std::to_string(i) + ".tex"), "x" + std::to_string(i));
    write_gitignore();
    write_info_exclude();
    nested_repository(false);
    if (!with_head)
        return;
    run_git(m_project, {"add", "-A"});
    run_git(m_project, {"commit", "-q", "-m", "user: first"});
    // Comes after the first commit, so the submodule gets a commit of its own on top.
    if (chance(70))
        nested_repository(true);
}

std::vector<std::string> DifferentialWorld::change(int round, int count) {
    struct Operation {
        const char* name;
        // Pointers to members let one table hold name, action and weight; they are called on this
        // object below.
        void (DifferentialWorld::*run)();
        int weight;
    };
    static const Operation k_operations[] = {
        {"add", &DifferentialWorld::add_file, 30},
        {"modify", &DifferentialWorld::modify_file, 20},
        {"same size, times put back", &DifferentialWorld::same_size_rewrite, 10},
        {"delete", &DifferentialWorld::delete_file, 10},
        {"file to folder", &DifferentialWorld::file_to_folder, 4},
        {"folder to file", &DifferentialWorld::folder_to_file, 2},
        {".gitignore", &DifferentialWorld::write_gitignore, 8},
        {"info/exclude", &DifferentialWorld::write_info_exclude, 3},
        {"user excludes", &DifferentialWorld::write_user_excludes, 2},
        {"nested head moves", &DifferentialWorld::move_nested_head, 3},
        {"link", &DifferentialWorld::add_link, 5},
        {"exec bit", &DifferentialWorld::toggle_exec_bit, 5},
        {"user commits a file", &DifferentialWorld::user_commits_forced, 4},
        {"tracked file to link", &DifferentialWorld::tracked_file_to_link, 1},
    };
    std::vector<std::string> done;
    int total = 0;
    for (const auto& operation : k_operations)
        total += operation.weight;
    for (int i = 0; i < count; ++i) {
        int at = static_cast<int>(below(static_cast<std::size_t>(total)));
        for (const auto& operation : k_operations) {
            // Subtracting weights walks the table until the draw is used up. A draw of 55 goes to
            // 25, then 5, then -5, which selects the third entry. As the draw is below the total,
            // some entry is always reached.
            if ((at -= operation.weight) < 0) {
                (this->*operation.run)();
                // The name is noted even if the operation found nothing to act on.
                done.emplace_back(operation.name);
                break;
            }
        }
    }
    // One change the history got wrong before, in turn.
    switch (round % 6) {
    case 0:
        nested_repository(false);
        done.emplace_back("nested repository");
        break;
    case 1:
        negation_below_excluded_folder();
        done.emplace_back("negation below an excluded folder");
        break;
    case 2:
        tracked_file_to_link();
        done.emplace_back("tracked file to link");
        break;
    case 3:
        write_file(m_project / pick({"a\\b", "a:b", "c:notes.tex", "x\\y.tex"}), content());
        done.emplace_back("backslash and colon names");
        break;
    case 4:
        user_commits_link();
        done.emplace_back("user commits a link");
        break;
    default:
        nested_repository(true);
        // Moves the newest nested repository, normally the one just made, so the project's
        // recorded commit falls behind.
        move_nested_head();
        done.emplace_back("submodule, its head moved");
        break;
    }
    return done;
}

// Walks each path from the project downwards and stops at the first link, which may stand in for a
// folder on the way.
void DifferentialWorld::replace_tracked_links(const std::vector<std::string>& tracked) {
    for (const auto& path : tracked) {
        fs::path at = m_project;
        for (const auto& part : fs::path(path)) {
            at /= part;
            if (fs::symlink_status(at).type() != fs::file_type::symlink)
                continue;
            // Removes the link and not its target. This has to happen before writing, because
            // opening the path would follow the link.
            fs::remove(at);
            // Only a link at the full path gets a file in its place. If "a" in "a/b.tex" was the
            // link, it is just removed and the path stays absent.
            if (at == m_project / path)
                write_file(at, content());
            break;
        }
    }
}

} // namespace quillora::testing
