#include "core/history/storage/tree_edits.hpp"

#include "core/history/storage/git_support.hpp"
#include "core/history/storage/raw_tree.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

namespace quillora {

namespace {

using TreeBuilderHandle = GitHandle<git_treebuilder, git_treebuilder_free>;
using OdbObjectHandle = GitHandle<git_odb_object, git_odb_object_free>;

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

// An edit of one entry of a folder, named there.
struct FileEdit {
    bool removes = false;
    const git_oid* id = nullptr;
    std::uint32_t mode = 0;
};

// The edits below one folder: of its own entries, and of the folders in it that they reach.
struct FolderEdits {
    std::map<std::string, FileEdit, std::less<>> files;
    std::map<std::string, FolderEdits, std::less<>> folders;
};

// A name of a folder that the edits change: an entry of its own (`file`) or a folder in it whose
// tree they change (`folder`).
struct Splice {
    std::string_view name;
    bool is_folder = false;
    const FileEdit* file = nullptr;
    const FolderEdits* folder = nullptr;
};

// Writes the trees along the edited paths from the raw tree objects of the base, each read once,
// copying the bytes of the entries no edit changes. Each tree it writes is the one the index
// writes for that folder (write_tree in libgit2's tree.c: every entry checked, then sorted in
// tree_order), or it answers no and the index writes the whole tree. The index writes a folder no
// edit reaches from its cached tree, which is the base's entry as it is; one along an edited path
// from the entries it holds below it. Neither looks up the objects the entries name: strict
// object creation is off (ensure_git_initialized).
class TreeSplicer {
  public:
    TreeSplicer(git_repository* repo, git_index* index, git_odb* odb)
        : m_repo(repo), m_index(index), m_odb(odb) {}

    // Writes the tree of the folder at `path` ("" for the root, else ending in "/") with `edits`
    // applied to `base`, its tree in the base commit (null for a folder the edits make), and sets
    // `written` to its id, or to nothing for a folder other than the root left empty.
    [[nodiscard]] bool write(const FolderEdits& edits, const git_oid* base, std::string& path,
                             std::optional<git_oid>& written) {
        OdbObjectHandle object;
        std::string_view bytes;
        std::vector<RawTreeEntry> entries;
        if (base) {
            git_odb_object* raw = nullptr;
            if (git_odb_read(&raw, m_odb, base) < 0)
                return false;
            object.reset(raw);
            if (git_odb_object_type(raw) != GIT_OBJECT_TREE)
                return false;
            bytes = {static_cast<const char*>(git_odb_object_data(raw)), git_odb_object_size(raw)};
            if (!read_canonical_tree(bytes, entries) || !entries_carry_over(entries, edits, path))
                return false;
        }

        std::vector<Splice> splices;
        splices.reserve(edits.files.size() + edits.folders.size());
        for (const auto& [name, file] : edits.files) {
            // A file edited at a folder's path that the edits reach: the path changes kind.
            if (edits.folders.contains(name))
                return false;
            splices.push_back({name, false, &file, nullptr});
        }
        for (const auto& [name, folder] : edits.folders)
            splices.push_back({name, true, nullptr, &folder});
        std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) {
            return tree_order(a.name, a.is_folder, b.name, b.is_folder) < 0;
        });

        std::string tree;
        tree.reserve(bytes.size() + splices.size() * 64);
        std::size_t copied = 0; // entries before it are in `tree` or left out
        auto copy_until = [&](std::size_t end) {
            std::size_t from = copied < entries.size() ? entries[copied].offset : bytes.size();
            std::size_t to = end < entries.size() ? entries[end].offset : bytes.size();
            tree.append(bytes.substr(from, to - from));
        };
        for (const Splice& splice : splices) {
            // A path whose kind the edits change is left to the index: it resolves the two.
            bool other_kind = !splice.is_folder;
            if (is_entry_at(entries, position(entries, splice.name, other_kind), splice.name,
                            other_kind))
                return false;
            std::size_t at = position(entries, splice.name, splice.is_folder);
            bool exists = is_entry_at(entries, at, splice.name, splice.is_folder);
            std::optional<git_oid> id;
            std::uint32_t mode = GIT_FILEMODE_TREE;
            if (splice.file && splice.file->removes) {
                if (!exists)
                    return false;
            } else if (splice.file) {
                id = *splice.file->id;
                mode = splice.file->mode;
            } else {
                git_oid folder_base;
                if (exists)
                    git_oid_fromraw(&folder_base, entries[at].id);
                std::size_t length = path.size();
                path.append(splice.name).push_back('/');
                bool wrote = write(*splice.folder, exists ? &folder_base : nullptr, path, id);
                path.resize(length);
                if (!wrote)
                    return false;
            }
            // The index checks each entry it writes: the base's were checked as they were read.
            if (id && !is_valid_entry(splice.name, mode, *id))
                return false;
            copy_until(at);
            if (id)
                append_tree_entry(tree, mode, splice.name, *id);
            copied = exists ? at + 1 : at;
        }
        copy_until(entries.size());

        written.reset();
        if (tree.empty() && !path.empty())
            return true;
        git_oid id;
        if (git_odb_write(&id, m_odb, tree.data(), tree.size(), GIT_OBJECT_TREE) < 0)
            return false;
        written = id;
        return true;
    }

  private:
    // The first of `entries` at or after `name` of that kind in tree_order.
    static std::size_t position(const std::vector<RawTreeEntry>& entries, std::string_view name,
                                bool is_folder) {
        auto found = std::lower_bound(
            entries.begin(), entries.end(), name,
            [&](const RawTreeEntry& entry, std::string_view key) {
                return tree_order(entry.name, entry.mode == GIT_FILEMODE_TREE, key, is_folder) < 0;
            });
        return static_cast<std::size_t>(found - entries.begin());
    }
    // Yes when `entries` has an entry of `name` and that kind at `at`.
    static bool is_entry_at(const std::vector<RawTreeEntry>& entries, std::size_t at,
                            std::string_view name, bool is_folder) {
        return at < entries.size() && entries[at].name == name &&
               (entries[at].mode == GIT_FILEMODE_TREE) == is_folder;
    }

    // Yes when the index writes each of the base's `entries` of the folder at `path` as it is:
    // libgit2 accepts its name, and a folder no edit reaches holds a file in the index (the index
    // writes a folder only for the files below it, so a folder without one, an empty tree or
    // one of empty trees, would be left out).
    bool entries_carry_over(const std::vector<RawTreeEntry>& entries, const FolderEdits& edits,
                            std::string& path) {
        for (const RawTreeEntry& entry : entries) {
            git_oid id;
            git_oid_fromraw(&id, entry.id);
            if (!is_valid_entry(entry.name, entry.mode, id))
                return false;
            if (entry.mode != GIT_FILEMODE_TREE || edits.folders.contains(entry.name))
                continue;
            std::size_t length = path.size();
            path.append(entry.name).push_back('/');
            bool holds_file = git_index_find_prefix(nullptr, m_index, path.c_str()) == 0;
            path.resize(length);
            if (!holds_file)
                return false;
        }
        return true;
    }

    // Yes when libgit2 accepts the entry, as the index's write checks each one (check_entry in
    // libgit2's tree.c): a known mode, an id that is not all zero, and a name valid in this
    // repository. Names that are plainly valid skip libgit2's check, which allocates an entry.
    bool is_valid_entry(std::string_view name, std::uint32_t mode, const git_oid& id) {
        if (!is_written_mode(mode) || git_oid_is_zero(&id))
            return false;
        if (is_plainly_valid_name(name))
            return true;
        if (!m_names) {
            git_treebuilder* builder = nullptr;
            if (git_treebuilder_new(&builder, m_repo, nullptr) < 0)
                return false;
            m_names.reset(builder);
        }
        m_name.assign(name);
        bool valid = git_treebuilder_insert(nullptr, m_names.get(), m_name.c_str(), &id,
                                            static_cast<git_filemode_t>(mode)) == 0;
        git_treebuilder_clear(m_names.get());
        return valid;
    }

    git_repository* m_repo;
    git_index* m_index;
    git_odb* m_odb;
    TreeBuilderHandle m_names; // checks names, holds nothing between checks
    std::string m_name;
};

// Removes from `index` the entries of stage 0 below the folder `path` (those a file at `path`
// replaces) and answers how many it removed. git_index_add is meant to remove them, but libgit2
// looks for them from the new entry's own position only when an entry already stands at its path,
// and from the index's first entry otherwise: entries below a new path are removed only when none
// comes before them, and the rest stay beside the file. An index that ignores case orders its
// entries without regard to case, so it is read whole; git matches the folder's name as written.
Result<std::size_t> remove_entries_below(git_index* index, const char* path) {
    std::string prefix = std::string(path) + "/";
    std::vector<std::string> below;
    auto is_below = [&](const git_index_entry* entry) {
        return entry && std::string_view(entry->path).starts_with(prefix);
    };
    std::size_t count = git_index_entrycount(index);
    if (git_index_caps(index) & GIT_INDEX_CAPABILITY_IGNORE_CASE) {
        for (std::size_t at = 0; at < count; ++at)
            if (const git_index_entry* entry = git_index_get_byindex(index, at);
                is_below(entry) && git_index_entry_stage(entry) == 0)
                below.emplace_back(entry->path);
    } else if (std::size_t first = 0; git_index_find_prefix(&first, index, prefix.c_str()) == 0) {
        for (std::size_t at = first; at < count; ++at) {
            const git_index_entry* entry = git_index_get_byindex(index, at);
            if (!is_below(entry))
                break;
            if (git_index_entry_stage(entry) == 0)
                below.emplace_back(entry->path);
        }
    }
    git_error_clear();
    for (const auto& entry : below)
        if (int code = git_index_remove(index, entry.c_str(), 0); code < 0)
            return failure(git_error_text(code));
    return below.size();
}

} // namespace

Status TreeEdits::add(const git_index_entry& entry) {
    std::size_t before = git_index_entrycount(m_index);
    bool replaces = git_index_get_bypath(m_index, entry.path, 0) != nullptr;
    if (int code = git_index_add(m_index, &entry); code < 0)
        return failure(git_error_text(code));
    std::size_t removed = TRY(remove_entries_below(m_index, entry.path));
    // The add removed the entries the new one collides with: a file where a folder was, or a
    // folder where a file was. The index has settled the collision its own way, and the tree is
    // the index's.
    const git_index_entry* added = git_index_get_bypath(m_index, entry.path, 0);
    if (!added || removed > 0 || git_index_entrycount(m_index) != before + (replaces ? 0 : 1)) {
        m_collided = true;
        return {};
    }
    // The index's mode, which it may have made canonical.
    m_edits.push_back({entry.path, false, added->id, added->mode});
    return {};
}

Status TreeEdits::remove(const char* path) {
    if (int code = git_index_remove(m_index, path, 0); code < 0)
        return failure(git_error_text(code));
    m_edits.push_back({path, true});
    return {};
}

bool TreeEdits::build_from_base(git_repository* repo, git_commit* base, git_oid& id) const {
    FolderEdits root;
    for (const auto& edit : m_edits) {
        FolderEdits* folder = &root;
        std::string_view rest = edit.path;
        for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
            if (slash == 0)
                return false;
            folder = &folder->folders[std::string(rest.substr(0, slash))];
            rest.remove_prefix(slash + 1);
        }
        // Two edits of one path are left to the index, which applies them in turn.
        if (rest.empty() ||
            !folder->files
                 .try_emplace(std::string(rest), FileEdit{edit.removes, &edit.id, edit.mode})
                 .second)
            return false;
    }
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) < 0)
        return false;
    OdbHandle odb(raw);
    TreeSplicer splicer(repo, m_index, odb.get());
    std::string path;
    std::optional<git_oid> written;
    if (!splicer.write(root, git_commit_tree_id(base), path, written) || !written)
        return false;
    id = *written;
    return true;
}

Result<WrittenTree> TreeEdits::write_tree(git_repository* repo, git_commit* base) {
    git_oid id;
    // An index that ignores case matches paths that the trees' bytes hold as different.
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
