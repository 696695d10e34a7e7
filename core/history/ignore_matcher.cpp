#include "core/history/ignore_matcher.hpp"

#include "core/history/named_files.hpp"
#include "platform/fs/file_status.hpp"

namespace quillora {

namespace fs = std::filesystem;

IgnoreMatcher::IgnoreMatcher(git_repository* repo) : m_repo(repo) {
    if (const char* workdir = git_repository_workdir(repo))
        m_workdir = fs::path(workdir);
    m_ignore_case = repository_ignores_case(repo);
}

namespace {

// What a parsed list holds in memory.
std::size_t list_cost(const IgnoreList& list) {
    std::size_t cost = sizeof(IgnoreList) + list.base.capacity() +
                       list.patterns.capacity() * sizeof(IgnorePattern);
    for (const auto& pattern : list.patterns)
        cost += pattern.pattern.capacity();
    return cost;
}

} // namespace

IgnoreList IgnoreMatcher::counted_list(std::string_view text, std::string base) {
    IgnoreList list = parse_ignore_list(text, std::move(base));
    // Counted anew as one charge before the old one goes: the matcher holds its lists until it
    // goes, and their patterns may take more than the text they were read from.
    m_room = MemoryAccount::process().count(m_room.bytes() + list_cost(list),
                                            MemoryAccount::Kind::Answer);
    return list;
}

Status IgnoreMatcher::read_repository_lists() {
    if (m_repository_lists_read)
        return {};
    std::vector<IgnoreList> lists;
    // info/exclude comes before the excludes file: git lets it override the user's rules.
    if (const char* common = git_repository_commondir(m_repo)) {
        auto text = TRY(read_ignore_rules_file(fs::path(common) / "info" / "exclude"));
        if (text)
            lists.push_back(counted_list(text->text, ""));
    }
    if (auto excludes = user_excludes_file(m_repo)) {
        auto text = TRY(read_ignore_rules_file(*excludes));
        if (text)
            lists.push_back(counted_list(text->text, ""));
    }
    m_repository_lists = std::move(lists);
    m_repository_lists_read = true;
    return {};
}

Result<const IgnoreList*> IgnoreMatcher::folder_list(const std::string& folder) {
    if (auto found = m_folder_lists.find(folder); found != m_folder_lists.end())
        return found->second ? &*found->second : nullptr;
    std::string file = folder.empty() ? ".gitignore" : folder + "/.gitignore";
    std::optional<IgnoreList> list;
    auto text = TRY(read_folder_ignore_file(m_repo, file));
    if (text)
        list = counted_list(text->text, folder.empty() ? "" : folder + "/");
    auto placed = m_folder_lists.emplace(folder, std::move(list)).first;
    return placed->second ? &*placed->second : nullptr;
}

Result<bool> IgnoreMatcher::test(const std::string& repo_path, bool is_folder) {
    if (!m_workdir)
        return false;
    TRY(read_repository_lists());
    // A folder's `.gitignore` is read when the walk down first needs it, as git reads it: never
    // below a folder already found excluded.
    std::optional<std::string> failed;
    std::string folder;
    bool ignored = entry_ignored(repo_path, is_folder, m_ignore_case, [&](std::string_view at) {
        std::vector<const IgnoreList*> lists;
        for (;;) {
            folder.assign(at);
            auto list = folder_list(folder);
            if (!list && !failed)
                failed = list.error();
            if (list && *list)
                lists.push_back(*list);
            if (at.empty())
                break;
            auto slash = at.rfind('/');
            at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
        }
        for (const auto& list : m_repository_lists)
            lists.push_back(&list);
        return lists;
    });
    if (failed)
        return failure(*failed);
    return ignored;
}

Result<bool> IgnoreMatcher::ignored(const std::string& repo_path) {
    return test(repo_path, false);
}

Result<bool> IgnoreMatcher::folder_ignored(const std::string& repo_path) {
    return test(repo_path, true);
}

} // namespace quillora
