#pragma once

#include "core/history/ignore_rules.hpp"
#include "core/history/storage/git_support.hpp"
#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The repository's ignore rules as git applies them: every `.gitignore` from the working folder
// down to the path's folder, then `info/exclude` of the common git folder, then the user's
// excludes file (core.excludesFile, else git's "git/ignore" of the user's configuration folder),
// matched by git's algorithm (ignore_rules.hpp): a folder that is excluded excludes everything
// below it, whatever a later negation says of a file there. The history's one ignore test, for
// its walks and for every path it is handed.
//
// The files are read here, each once per matcher, without libgit2 ever opening them: a
// `.gitignore` that is a link is left out with its rules, as git leaves it out, and noted for the
// step's warning (take_left_out_ignore_files); `info/exclude` and the excludes file are read
// through a link, as git reads them. A named pipe, socket or device at any of them fails the test
// with "<path> is not a regular file", and one larger than the bound of a rules file (8 MiB)
// with "<path> is larger than 8388608 bytes, the bound of a configuration or rules file", before
// it is read. Each file's text is counted in the process's memory account while it is read, and
// the lists parsed from them for as long as the matcher holds them. Built for one step on one
// thread: the rules it read stay as they were read, and it is not thread-safe.
class IgnoreMatcher {
  public:
    // The matcher of `repo` (a repository with a working folder; a bare one ignores nothing).
    explicit IgnoreMatcher(git_repository* repo);

    // Whether the file at the repository path `repo_path` ("/" separators) is ignored.
    [[nodiscard]] Result<bool> ignored(const std::string& repo_path);
    // Whether the folder at the repository path `repo_path` is ignored (it, or one above it).
    [[nodiscard]] Result<bool> folder_ignored(const std::string& repo_path);

  private:
    Result<bool> test(const std::string& repo_path, bool is_folder);
    // The list of the `.gitignore` of `folder` ("" or "a/b"), read the first time it is asked
    // for; null when there is none (or it is left out).
    Result<const IgnoreList*> folder_list(const std::string& folder);
    Status read_repository_lists();
    // The list parsed from `text`, its cost added to the matcher's room.
    IgnoreList counted_list(std::string_view text, std::string base);

    git_repository* m_repo;
    std::optional<std::filesystem::path> m_workdir;
    bool m_ignore_case = false;
    bool m_repository_lists_read = false;
    std::vector<IgnoreList> m_repository_lists; // info/exclude, then the excludes file
    std::map<std::string, std::optional<IgnoreList>, std::less<>> m_folder_lists;
    MemoryAccount::Charge m_room; // what the lists hold
};

} // namespace quillora
