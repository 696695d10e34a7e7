#include "platform/fs/remove_tree.hpp"

#include "platform/fs/folder.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillora {

namespace {

using Identity = FileIdentity;

std::function<void(const std::string&)>& removal_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// One level of the descent: the folder's name in its parent and its identity, so that its place
// can be checked without keeping the folder open.
struct Level {
    std::string name;
    Identity identity;
};

Identity identity_of(const FileInfo& info) {
    return Identity{info.device, info.inode};
}

// Empties the folder `top` holding one open folder at a time, whatever the depth: a subfolder is
// entered at once (its parent closed), and once it is empty the walk climbs back through "..",
// checks that it arrived in the folder it came from, removes the empty child and lists the parent
// again from its start (what was removed is gone from the listing). Before each removal the
// folder it removes from must still be at its name in its parent, and so every folder above it
// up to the top, and the top at its name in `holder` (when given): a folder moved out of the tree
// meanwhile is left alone where it went. A folder on another file system (a mount) is never
// entered. Failures name the folder by `shown` (the top's name for the caller) and the names
// below it.
class Emptying {
  public:
    Emptying(const Folder* holder, std::string top_name, std::string shown,
             std::function<bool()> stop)
        : m_holder(holder), m_top_name(std::move(top_name)), m_shown(std::move(shown)),
          m_stop(std::move(stop)) {}

    Status run(Folder top) {
        m_top_identity = TRY(top.identity());
        m_current.emplace(std::move(top));
        for (;;) {
            std::optional<Folder> child;
            std::string child_name;
            while (!child) {
                auto entry = TRY(m_current->next());
                if (!entry)
                    break;
                if (entry->type == EntryType::Folder) {
                    auto opened = TRY(m_current->open_folder_if_real(entry->name));
                    if (opened) {
                        child_name = entry->name;
                        TRY(check_file_system(*opened, child_name));
                        child.emplace(std::move(*opened));
                        break;
                    }
                    entry->type = EntryType::Other; // no longer a folder: removed as an entry
                }
                if (m_stop && m_stop())
                    return failure(k_removal_stopped);
                if (removal_hook())
                    removal_hook()(shown_path(m_levels.size()));
                TRY(check_place(m_levels.size()));
                TRY(m_current->remove(entry->name, entry->type));
            }
            if (child) {
                Identity identity = TRY(child->identity());
                m_levels.push_back({std::move(child_name), identity});
                m_current.emplace(std::move(*child));
                continue;
            }
            if (m_levels.empty())
                return {};
            auto parent = TRY(m_current->open_folder(".."));
            const Identity& expected =
                m_levels.size() >= 2 ? m_levels[m_levels.size() - 2].identity : m_top_identity;
            if (TRY(parent.identity()) != expected)
                return moved(m_levels.size());
            m_current.emplace(std::move(parent));
            if (m_stop && m_stop())
                return failure(k_removal_stopped);
            if (removal_hook())
                removal_hook()(shown_path(m_levels.size() - 1));
            TRY(check_place(m_levels.size() - 1));
            TRY(m_current->remove(m_levels.back().name.c_str(), EntryType::Folder));
            m_levels.pop_back();
        }
    }

  private:
    // The folder `depth` levels below the top, as the caller names it.
    std::string shown_path(std::size_t depth, const std::string& name = {}) const {
        std::string path = m_shown;
        for (std::size_t i = 0; i < depth && i < m_levels.size(); ++i)
            path += "/" + m_levels[i].name;
        if (!name.empty())
            path += "/" + name;
        return path;
    }

    Status moved(std::size_t depth) const {
        return failure(shown_path(depth) + ": " + k_moved_while_removed);
    }

    // A folder of another file system, or the root of a mount of this one (a bind mount), is not
    // entered: what it holds is not the tree's.
    Status check_file_system(const Folder& child, const std::string& name) const {
        if (TRY(child.identity()).device != m_top_identity.device || TRY(child.is_mount_root()))
            return failure(shown_path(m_levels.size(), name) + ": " + k_other_file_system);
        return {};
    }

    // The current folder (`depth` levels below the top) and every folder above it must be at
    // their names in their parents, the top at its name in the holder.
    Status check_place(std::size_t depth) const {
        std::optional<Folder> walked;
        const Folder* at = &*m_current;
        for (std::size_t i = depth; i-- > 0;) {
            auto parent = at->open_folder("..");
            const Identity& expected = i > 0 ? m_levels[i - 1].identity : m_top_identity;
            if (!parent || !holds(*parent, m_levels[i].name, m_levels[i].identity))
                return moved(depth);
            auto parent_identity = parent->identity();
            if (!parent_identity || *parent_identity != expected)
                return moved(depth);
            walked.emplace(std::move(*parent));
            at = &*walked;
        }
        if (m_holder && !holds(*m_holder, m_top_name, m_top_identity))
            return moved(depth);
        return {};
    }

    static bool holds(const Folder& parent, const std::string& name, const Identity& identity) {
        auto named = parent.info(name.c_str());
        return named && named->type == EntryType::Folder && identity_of(*named) == identity;
    }

    const Folder* m_holder;
    std::string m_top_name;
    std::string m_shown;
    std::function<bool()> m_stop;
    Identity m_top_identity;
    std::optional<Folder> m_current;
    std::vector<Level> m_levels; // below the top
};

} // namespace

void set_removal_step_hook(std::function<void(const std::string& folder)> hook) {
    removal_hook() = std::move(hook);
}

Status remove_tree(const std::filesystem::path& folder) {
    return remove_tree(folder, {});
}

Status remove_tree(const std::filesystem::path& folder, const std::function<bool()>& stop) {
    auto opened = Folder::open(folder, Links::NoFollow);
    if (!opened) {
        auto info = file_info(folder, Links::NoFollow);
        if (info && info->type != EntryType::Folder)
            return remove_file(folder);
        return failure(opened.error());
    }
    // The folder holding it keeps the top to its place while it is emptied.
    std::optional<Folder> holder;
    std::filesystem::path named = folder.has_filename() ? folder : folder.parent_path();
    if (named.has_filename() && named.filename() != "." && named.filename() != "..") {
        auto parent = named.parent_path();
        // A parent the process may pass through but not list (mode 0711) holds nothing here.
        if (auto opened_parent = Folder::open(parent.empty() ? "." : parent))
            holder.emplace(std::move(*opened_parent));
    }
    if (holder) {
        auto top = TRY(opened->identity());
        auto there = TRY(holder->info(named.filename().c_str()));
        if (there.type != EntryType::Folder || identity_of(there) != top)
            return failure(folder.native() + ": " + k_moved_while_removed);
    }
    Emptying emptying(holder ? &*holder : nullptr, named.filename().native(), folder.native(),
                      stop);
    TRY(emptying.run(std::move(*opened)));
    return remove_empty_folder(folder);
}

Status remove_tree_in(const Folder& parent, const std::string& name, const FileIdentity& expected,
                      const std::string& shown) {
    auto child = TRY(parent.open_folder_if_real(name.c_str()));
    if (!child || TRY(child->identity()) != expected)
        return failure(shown + ": not the folder expected");
    if (TRY(child->identity()).device != TRY(parent.identity()).device ||
        TRY(child->is_mount_root()))
        return failure(shown + ": " + k_other_file_system);
    Emptying emptying(&parent, name, shown, {});
    TRY(emptying.run(std::move(*child)));
    return parent.remove(name.c_str(), EntryType::Folder);
}

Status remove_tree_in(const Folder& parent, const std::string& name, const FileIdentity& expected) {
    return remove_tree_in(parent, name, expected, name);
}

} // namespace quillora
