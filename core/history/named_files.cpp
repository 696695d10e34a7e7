#include "core/history/named_files.hpp"

#include "core/backend/counted_read.hpp"
#include "core/history/ignore_matcher.hpp"
#include "core/projects/project_handle.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/guarded_opens.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

namespace quillora {

namespace {

namespace fs = std::filesystem;

Status special_file(const fs::path& path) {
    return failure(path.string() + " is not a regular file");
}

// Refuses a named pipe, socket or device at `path`, or one a link there names. Anything that
// cannot be looked at (missing, a file on the way) is left to the reader.
Status check_not_special(const fs::path& path) {
    auto info = file_info_if_present(path, Links::Follow);
    if (info && *info && (*info)->type == EntryType::Other)
        return special_file(path);
    return {};
}

// A failure that names the rules file at `path` (the system's own text may not name it).
std::unexpected<std::string> rules_file_failure(const fs::path& path, std::string error) {
    if (error.find(path.string()) == std::string::npos)
        error = path.string() + ": " + error;
    return failure(std::move(error));
}

// The regular file at `path` (links followed as `links` says) opened for reading, or nothing
// when nothing stands there, or a link stands there that is not followed. A file past the bound
// of a configuration or rules file is refused by name, judged on the opened file.
Result<std::optional<File>> open_rules_file(const fs::path& path, Links links) {
    auto there = file_info_if_present(path, Links::NoFollow);
    if (!there || !*there)
        return std::optional<File>();
    if ((*there)->type == EntryType::Link && links == Links::NoFollow)
        return std::optional<File>();
    if ((*there)->type == EntryType::Folder)
        return std::optional<File>();
    auto file = open_regular_file(path, links);
    std::optional<FileInfo> after;
    if (!file)
        after = file_info_if_present(path, links).value_or(std::nullopt);
    if (!file && !after)
        return std::optional<File>(); // gone, or a dangling link
    // A socket cannot be opened at all: named as any special file is.
    if (!file && after->type == EntryType::Other)
        return failure(special_file(path).error());
    if (!file)
        return rules_file_failure(path, std::move(file.error()));
    auto info = file->info();
    if (!info)
        return rules_file_failure(path, std::move(info.error()));
    if (info->size > k_rules_file_bound)
        return failure(rules_file_too_large(path.string()));
    return std::optional<File>(std::move(*file));
}

// The whole text of the rules file at `path`, opened as open_rules_file opens it: a file past
// its bound is never read.
Result<std::optional<std::string>> read_rules_file(const fs::path& path, Links links) {
    auto file = TRY(open_rules_file(path, links));
    if (!file)
        return std::optional<std::string>();
    std::string text;
    if (auto read = file->read_to_end(text); !read)
        return rules_file_failure(path, std::move(read.error()));
    return std::optional<std::string>(std::move(text));
}

// The same, its size counted in the process's memory account before it is read (at once: the
// history reads it holding its locks), and for as long as the text is held.
Result<std::optional<CountedText>> read_counted_rules_file(const fs::path& path, Links links) {
    auto file = TRY(open_rules_file(path, links));
    if (!file)
        return std::optional<CountedText>();
    auto read = read_counted_file(*file, path.native(), k_rules_file_bound, ReadCost::Text,
                                  ShutdownCheck(), RoomWait::AtOnce);
    if (!read)
        return rules_file_failure(path, std::move(read.error()));
    return std::optional<CountedText>(std::move(*read));
}

// The values of the include keys ("include.path", "includeIf.<condition>.path") of the
// configuration text `text`, read as git reads a configuration file: sections and keys in any
// case, a key on its section's line, values quoted in part or whole, escapes, comments, lines
// continued with a backslash. Every condition's include is taken, met or not.
std::vector<std::string> include_values(std::string_view text) {
    std::vector<std::string> values;
    std::string section;
    // A byte-order mark before the first line is passed over, as libgit2 passes over it.
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    auto lower = [](std::string word) {
        for (auto& c : word)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return word;
    };
    auto skip_line = [&] {
        while (at < text.size() && text[at] != '\n')
            ++at;
    };
    while (at < text.size()) {
        char c = text[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++at;
        } else if (c == '#' || c == ';') {
            skip_line();
        } else if (c == '[') {
            std::size_t end = ++at;
            while (end < text.size() && text[end] != ']' && text[end] != '"' && text[end] != ' ' &&
                   text[end] != '\t' && text[end] != '.' && text[end] != '\n')
                ++end;
            section = lower(std::string(text.substr(at, end - at)));
            // The subsection (a condition) is not needed: every one is taken.
            bool quoted = false;
            for (at = end; at < text.size() && text[at] != '\n'; ++at) {
                if (text[at] == '\\' && quoted && at + 1 < text.size())
                    ++at;
                else if (text[at] == '"')
                    quoted = !quoted;
                else if (text[at] == ']' && !quoted) {
                    ++at;
                    break;
                }
            }
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t end = at;
            while (end < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-'))
                ++end;
            std::string key = lower(std::string(text.substr(at, end - at)));
            at = end;
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
                ++at;
            if (at >= text.size() || text[at] != '=') {
                skip_line(); // a key without a value, or a line git refuses
                continue;
            }
            ++at;
            // The value, as git's parser takes it.
            std::string value;
            std::size_t kept = 0; // the length without unquoted trailing white space
            bool quoted = false;
            bool started = false;
            for (; at < text.size(); ++at) {
                char v = text[at];
                if (v == '\n' && !quoted)
                    break;
                if (!quoted && (v == ';' || v == '#')) {
                    skip_line();
                    break;
                }
                if (!quoted && (v == ' ' || v == '\t' || v == '\r')) {
                    if (started)
                        value += v;
                    continue;
                }
                started = true;
                if (v == '\\' && at + 1 < text.size()) {
                    char next = text[++at];
                    if (next == '\n')
                        continue;
                    value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'b' ? '\b' : next;
                } else if (v == '"') {
                    quoted = !quoted;
                } else {
                    value += v;
                }
                kept = value.size();
            }
            value.resize(kept);
            if (key == "path" && (section == "include" || section == "includeif"))
                values.push_back(std::move(value));
        } else {
            skip_line(); // a line git refuses: libgit2 then fails to open the repository
        }
    }
    return values;
}

// Refuses a named pipe, socket or device among the files the configuration file at `path`
// includes, however deep (libgit2 stops at ten levels), looked at as libgit2 names them: "~/"
// the home folder, a relative path from the including file's folder.
Status check_config_includes(const fs::path& path, int depth = 0) {
    if (depth > 10)
        return {};
    auto text = read_rules_file(path, Links::Follow);
    if (!text || !*text)
        return {}; // missing or unreadable: left to libgit2 to report
    for (const auto& value : include_values(**text)) {
        if (value.empty())
            continue;
        fs::path included;
        if (value.starts_with("~/")) {
            const char* home = std::getenv("HOME");
            if (!home)
                continue;
            included = fs::path(home) / value.substr(2);
        } else {
            included = fs::path(value).is_absolute() ? fs::path(value) : path.parent_path() / value;
        }
        TRY(check_not_special(included));
        TRY(check_config_includes(included, depth + 1));
    }
    return {};
}

// The excludes file libgit2 reads for `repo`: core.excludesFile ("~/" standing for the home
// folder), else "git/ignore" in the user's configuration folder. Nothing when there is none.
std::optional<fs::path> excludes_file_of(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0)
        return std::nullopt;
    ConfigHandle config(raw);
    const char* value = nullptr;
    if (git_config_get_string(&value, config.get(), "core.excludesfile") == 0 && value) {
        std::string text = value;
        if (text.starts_with("~/")) {
            const char* home = std::getenv("HOME");
            if (!home)
                return std::nullopt;
            return fs::path(home) / text.substr(2);
        }
        return fs::path(text);
    }
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return fs::path(xdg) / "git" / "ignore";
    if (const char* home = std::getenv("HOME"); home && *home)
        return fs::path(home) / ".config" / "git" / "ignore";
    return std::nullopt;
}

bool ignore_case_of(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0)
        return false;
    ConfigHandle config(raw);
    int value = 0;
    return git_config_get_bool(&value, config.get(), "core.ignorecase") == 0 && value;
}

// The left-out ignore files of this thread, by working folder.
std::map<std::string, std::set<std::string>>& left_out_files() {
    thread_local std::map<std::string, std::set<std::string>> files;
    return files;
}

} // namespace

std::optional<GitFolders> find_git_folders(const std::filesystem::path& project) {
    ensure_git_initialized();
    git_buf found = GIT_BUF_INIT;
    if (git_repository_discover(&found, project.c_str(), 1, nullptr) != 0) {
        git_error_clear();
        return std::nullopt;
    }
    GitFolders folders;
    folders.git = fs::path(std::string(found.ptr, found.size));
    git_buf_dispose(&found);
    folders.common = folders.git;
    // Looked at before it is read: a named pipe there is left for check_repository_files.
    if (!check_not_special(folders.git / "commondir"))
        return folders;
    if (auto text = read_rules_file(folders.git / "commondir", Links::Follow); text && *text) {
        std::string named = **text;
        // Trimmed as libgit2 trims it: all white space at its end.
        while (!named.empty() && std::isspace(static_cast<unsigned char>(named.back())))
            named.pop_back();
        if (!named.empty())
            folders.common = fs::path(named).is_absolute() ? fs::path(named) : folders.git / named;
    }
    return folders;
}

Status check_repository_files(const std::filesystem::path& project) {
    auto folders = find_git_folders(project);
    if (!folders)
        return {};
    const fs::path& git_folder = folders->git;
    for (const char* name : {"config", "config.worktree", "HEAD", "index", "commondir"})
        TRY(check_not_special(git_folder / name));
    const fs::path& common = folders->common;
    for (const char* name : {"config", "packed-refs", "info/exclude"})
        TRY(check_not_special(common / name));
    TRY(check_config_includes(common / "config"));
    if (common != git_folder)
        TRY(check_config_includes(git_folder / "config"));
    TRY(check_config_includes(git_folder / "config.worktree"));
    // A HEAD that cannot be read is left to libgit2 to report.
    auto head = read_rules_file(git_folder / "HEAD", Links::Follow);
    if (head && *head && (*head)->starts_with("ref: refs/")) {
        std::string branch = (*head)->substr(5);
        while (!branch.empty() && (branch.back() == '\n' || branch.back() == '\r'))
            branch.pop_back();
        if (branch.find("..") == std::string::npos)
            TRY(check_not_special(common / branch));
    }
    return {};
}

Status check_loose_reference(git_repository* repo, const std::string& name) {
    const char* common = git_repository_commondir(repo);
    if (!common || name.find("..") != std::string::npos)
        return {};
    return check_not_special(fs::path(common) / name);
}

std::string rules_file_too_large(std::string_view path) {
    return std::string(path) + " is larger than " + std::to_string(k_rules_file_bound) +
           " bytes, the bound of a configuration or rules file";
}

Result<std::optional<CountedText>> read_ignore_rules_file(const std::filesystem::path& path) {
    // "/dev/null" (the usual excludes file of one who wants none) holds no rules.
    auto info = file_info_if_present(path, Links::Follow);
    auto null_device = file_info("/dev/null", Links::Follow);
    if (info && *info && null_device && (*info)->identity() == null_device->identity())
        return std::optional<CountedText>();
    // What is opened is judged: a pipe, socket or device there is refused by name.
    return read_counted_rules_file(path, Links::Follow);
}

Result<std::optional<CountedText>> read_folder_ignore_file(git_repository* repo,
                                                           const std::string& file) {
    const char* workdir = git_repository_workdir(repo);
    if (!workdir)
        return std::optional<CountedText>();
    auto path = fs::path(workdir) / file;
    auto info = file_info_if_present(path, Links::NoFollow);
    if (!info || !*info)
        return std::optional<CountedText>();
    if ((*info)->type == EntryType::Link) {
        left_out_files()[workdir].insert(file);
        return std::optional<CountedText>();
    }
    return read_counted_rules_file(path, Links::NoFollow);
}

Result<std::optional<CountedText>>
read_held_gitignore(TreeWriter& opening, const std::filesystem::path& project, ReadCost cost) {
    const std::string shown = (project / ".gitignore").string();
    auto opened = [&]() -> Result<std::optional<File>> {
        auto name = TRY(enter_folder_of(opening, ".gitignore", MissingFolders::Existing));
        if (!name)
            return std::optional<File>();
        return opening.open_to_read(*name);
    }();
    auto named = [](std::string error) { return failure(".gitignore: " + std::move(error)); };
    if (!opened)
        return named(std::move(opened.error()));
    if (!*opened)
        return std::optional<CountedText>();
    // Judged on the opened file: one past the bound is never read.
    auto info = (*opened)->info();
    if (!info)
        return named(std::move(info.error()));
    if (info->size > k_rules_file_bound)
        return failure(rules_file_too_large(shown));
    auto read = read_counted_file(**opened, shown, k_rules_file_bound, cost, ShutdownCheck(),
                                  RoomWait::AtOnce);
    if (!read) {
        // Its refusals for size name the file themselves; the system's texts are named here.
        if (read.error().starts_with(shown + ": "))
            return std::unexpected(std::move(read).error());
        return named(std::move(read.error()));
    }
    return std::optional<CountedText>(std::move(*read));
}

std::optional<std::filesystem::path> user_excludes_file(git_repository* repo) {
    return excludes_file_of(repo);
}

bool repository_ignores_case(git_repository* repo) {
    return ignore_case_of(repo);
}

Result<bool> ignore_test(git_repository* repo, const std::string& repo_path) {
    IgnoreMatcher matcher(repo);
    return matcher.ignored(repo_path);
}

Result<bool> ignored_or_dropped(git_repository* repo, const std::string& repo_path) {
    return ignore_test(repo, repo_path);
}

std::vector<std::string> take_left_out_ignore_files(const std::filesystem::path& project) {
    std::vector<std::string> taken;
    auto canonical = canonical_path(project);
    if (!canonical)
        return taken;
    std::string inside = canonical->string() + "/";
    auto& files = left_out_files();
    for (auto it = files.begin(); it != files.end();) {
        if (!inside.starts_with(it->first)) {
            ++it;
            continue;
        }
        taken.insert(taken.end(), it->second.begin(), it->second.end());
        it = files.erase(it);
    }
    return taken;
}

std::string left_out_ignore_files_warning(const std::vector<std::string>& paths) {
    std::string warning = "Ignore rules left out (a symbolic link is not followed): ";
    for (std::size_t i = 0; i < paths.size(); ++i)
        warning += (i ? ", " : "") + paths[i];
    return warning;
}

} // namespace quillora
