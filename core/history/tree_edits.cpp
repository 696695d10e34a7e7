#include "core/history/tree_edits.hpp"

#include "core/history/git_support.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>

namespace quillora {

namespace {

using TreeBuilderHandle = GitHandle<git_treebuilder, git_treebuilder_free>;

bool is_valid_mode(std::uint32_t mode) {
    return mode == GIT_FILEMODE_TREE || mode == GIT_FILEMODE_BLOB ||
           mode == GIT_FILEMODE_BLOB_EXECUTABLE || mode == GIT_FILEMODE_LINK ||
           mode == GIT_FILEMODE_COMMIT;
}

// Yes for a name that libgit2's check of tree entry names accepts whatever the repository's
// settings: printable ASCII without the characters and the ".git" beginnings that its checks
// against names of the git folder (NTFS short names and streams, HFS's ignored characters) look
// for, and not "." or "..". Other names are left to libgit2's own check.
bool is_plainly_valid_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (name.size() >= 4 && name[0] == '.' && lower(name[1]) == 'g' && lower(name[2]) == 'i' &&
        lower(name[3]) == 't')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f && c != '/' && c != '\\' && c != ':' && c != '~';
    });
}

// Git's order of the entries of a tree: by name, a folder's name taken as ending in "/".
int tree_order(const git_tree_entry* a, const git_tree_entry* b) {
    std::string_view first = git_tree_entry_name(a), second = git_tree_entry_name(b);
    std::size_t common = std::min(first.size(), second.size());
    if (int order = std::memcmp(first.data(), second.data(), common))
        return order;
    auto next = [&](std::string_view name, const git_tree_entry* entry) -> int {
        if (common < name.size())
            return static_cast<unsigned char>(name[common]);
        return git_tree_entry_filemode_raw(entry) == GIT_FILEMODE_TREE ? '/' : 0;
    };
    return next(first, a) - next(second, b);
}

// Yes when `index` writes each tree of `base` along the edited `paths` (the root, and every
// folder of an edited path that `base` holds) as git_tree_create_updated builds it. The index
// writes such a tree anew from its entries, checking each entry as it goes; the update keeps the
// tree's other entries as they are. The two agree unless the tree holds what the index cannot
// hold or would refuse: a mode or a name libgit2 does not write, two entries of one name or
// entries out of git's order, or a folder without a file below it (an empty tree, which the
// index knows nothing of). Neither looks up the objects the entries name: strict object creation
// is off (ensure_git_initialized).
bool edited_trees_carry_over(git_repository* repo, git_index* index, git_tree* base,
                             const std::vector<std::string_view>& paths) {
    std::set<std::string_view> edited;
    std::set<std::string, std::less<>> folders{""};
    for (std::string_view path : paths) {
        // Two edits of one path are left to the index, which applies them in turn.
        if (!edited.insert(path).second)
            return false;
        for (auto slash = path.find('/'); slash != std::string_view::npos;
             slash = path.find('/', slash + 1))
            folders.emplace(path.substr(0, slash));
    }
    // The ids of the edited folders that `base` holds, found as their parents are read: the set
    // lists a parent before its children.
    std::map<std::string, git_oid, std::less<>> folder_trees{{"", *git_tree_id(base)}};
    TreeBuilderHandle names;
    for (const auto& folder : folders) {
        auto found = folder_trees.find(folder);
        // A folder the edits make, or a file of `base` that an edit puts a folder at: the update
        // refuses the latter itself.
        if (found == folder_trees.end())
            continue;
        git_tree* raw = nullptr;
        if (git_tree_lookup(&raw, repo, &found->second) < 0)
            return false;
        TreeHandle tree(raw);
        const git_tree_entry* previous = nullptr;
        for (std::size_t i = 0, count = git_tree_entrycount(tree.get()); i < count; ++i) {
            const git_tree_entry* entry = git_tree_entry_byindex(tree.get(), i);
            auto mode = static_cast<std::uint32_t>(git_tree_entry_filemode_raw(entry));
            if (!is_valid_mode(mode) || (previous && tree_order(previous, entry) >= 0))
                return false;
            previous = entry;
            const char* name = git_tree_entry_name(entry);
            if (!is_plainly_valid_name(name)) {
                // libgit2's own check, as the index's write makes it on each entry.
                if (!names) {
                    git_treebuilder* builder = nullptr;
                    if (git_treebuilder_new(&builder, repo, nullptr) < 0)
                        return false;
                    names.reset(builder);
                }
                if (git_treebuilder_insert(nullptr, names.get(), name, git_tree_entry_id(entry),
                                           static_cast<git_filemode_t>(mode)) < 0)
                    return false;
            }
            if (mode != GIT_FILEMODE_TREE)
                continue;
            auto path = folder.empty() ? std::string(name) : folder + "/" + name;
            // A file of the same name beside the folder, in the index or among the edits.
            if (git_index_get_bypath(index, path.c_str(), 0) || edited.contains(path))
                return false;
            if (folders.contains(path)) {
                folder_trees.emplace(path, *git_tree_entry_id(entry));
                continue;
            }
            // A folder no edit reaches: the index writes it only when it holds a file below it.
            path += '/';
            if (git_index_find_prefix(nullptr, index, path.c_str()) < 0)
                return false;
        }
    }
    return true;
}

} // namespace

Status TreeEdits::add(const git_index_entry& entry) {
    std::size_t before = git_index_entrycount(m_index);
    bool replaces = git_index_get_bypath(m_index, entry.path, 0) != nullptr;
    if (int code = git_index_add(m_index, &entry); code < 0)
        return failure(git_error_text(code));
    // git_index_add removed the entries the new one collides with: a file where a folder was, or
    // a folder where a file was. The update refuses to change a path's kind, and the index has
    // settled the collision its own way: the tree is the index's.
    const git_index_entry* added = git_index_get_bypath(m_index, entry.path, 0);
    if (!added || git_index_entrycount(m_index) != before + (replaces ? 0 : 1)) {
        m_collided = true;
        return {};
    }
    // The index's mode, which it may have made canonical.
    m_edits.push_back({entry.path, GIT_TREE_UPDATE_UPSERT, added->id, added->mode});
    return {};
}

Status TreeEdits::remove(const char* path) {
    if (int code = git_index_remove(m_index, path, 0); code < 0)
        return failure(git_error_text(code));
    m_edits.push_back({path, GIT_TREE_UPDATE_REMOVE});
    return {};
}

bool TreeEdits::build_from_base(git_repository* repo, git_commit* base, git_oid& id) const {
    git_tree* raw = nullptr;
    if (git_commit_tree(&raw, base) < 0)
        return false;
    TreeHandle tree(raw);
    std::vector<std::string_view> paths;
    paths.reserve(m_edits.size());
    for (const auto& edit : m_edits)
        paths.push_back(edit.path);
    if (!edited_trees_carry_over(repo, m_index, tree.get(), paths))
        return false;
    std::vector<git_tree_update> updates;
    updates.reserve(m_edits.size());
    for (const auto& edit : m_edits) {
        git_tree_update update{};
        update.action = edit.action;
        update.path = edit.path.c_str();
        update.id = edit.id;
        update.filemode = static_cast<git_filemode_t>(edit.mode);
        updates.push_back(update);
    }
    // It refuses what it does not build as the index does: a folder put below a file it removes,
    // a file put where it removes a folder.
    return git_tree_create_updated(&id, repo, tree.get(), updates.size(), updates.data()) == 0;
}

Result<WrittenTree> TreeEdits::write_tree(git_repository* repo, git_commit* base) {
    git_oid id;
    // An index that ignores case matches paths that the update takes as different.
    if (base && !m_collided && !(git_index_caps(m_index) & GIT_INDEX_CAPABILITY_IGNORE_CASE)) {
        if (build_from_base(repo, base, id))
            return WrittenTree{id, TreeSource::BaseAndEdits};
        git_error_clear();
    }
    if (int code = git_index_write_tree_to(&id, m_index, repo); code < 0)
        return failure(git_error_text(code));
    return WrittenTree{id, TreeSource::Index};
}

} // namespace quillora
