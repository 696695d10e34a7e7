#include "core/history/storage/held_reads.hpp"

#include "platform/fs/file_status.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

namespace quillora {

namespace {

// How many symbolic references git follows in a row.
constexpr int k_symbolic_depth = 5;

// The parts of a reference name, or nothing for a name that is not HEAD or a plain path below
// refs/.
std::optional<std::vector<std::string>> reference_parts(const std::string& name) {
    if (name == "HEAD")
        return std::vector<std::string>{name};
    if (!name.starts_with("refs/"))
        return std::nullopt;
    return split_git_path(name);
}

// The loose file of the reference `parts` below `git`, or nothing when a folder on the way or the
// file is missing (or not real).
Result<std::optional<std::string>> read_loose(const Folder& git,
                                              const std::vector<std::string>& parts) {
    auto folder = TRY(find_reference_folder(git, parts));
    if (!folder)
        return std::optional<std::string>{};
    auto there = folder->info(parts.back().c_str());
    if (!there || there->type != EntryType::File)
        return std::optional<std::string>{};
    return read_git_file(*folder, parts.back().c_str());
}

std::optional<git_oid> id_of(std::string_view text) {
    git_oid id;
    if (text.size() < GIT_OID_HEXSZ || git_oid_fromstrn(&id, text.data(), GIT_OID_HEXSZ) != 0)
        return std::nullopt;
    if (text.size() > GIT_OID_HEXSZ &&
        !std::isspace(static_cast<unsigned char>(text[GIT_OID_HEXSZ])))
        return std::nullopt;
    return id;
}

// Calls `each` with the name and id of every reference line of the packed list of `git`.
template <class Each> Status each_packed(const Folder& git, Each&& each) {
    auto text = TRY(read_git_file(git, "packed-refs"));
    if (!text)
        return {};
    std::string_view all = *text;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string_view::npos)
            end = all.size();
        auto line = all.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() <= GIT_OID_HEXSZ + 1 || line[0] == '#' || line[0] == '^' ||
            line[GIT_OID_HEXSZ] != ' ')
            continue;
        if (auto id = id_of(line.substr(0, GIT_OID_HEXSZ)))
            each(line.substr(GIT_OID_HEXSZ + 1), *id);
    }
    return {};
}

Result<std::optional<git_oid>> packed_id(const Folder& git, const std::string& name) {
    std::optional<git_oid> found;
    TRY(each_packed(git, [&](std::string_view other, const git_oid& id) {
        if (!found && other == name)
            found = id;
    }));
    return found;
}

// One reference as stored: the name a symbolic one names, or the id a direct one holds.
struct Stored {
    std::optional<std::string> target;
    std::optional<git_oid> id;
};

// The reference `name` as stored (its loose file, else its packed line); neither: none.
Result<Stored> read_stored(const Folder& git, const std::string& name) {
    auto parts = reference_parts(name);
    if (!parts)
        return failure(name + ": names no reference");
    auto loose = TRY(read_loose(git, *parts));
    if (!loose)
        return Stored{std::nullopt, TRY(packed_id(git, name))};
    std::string_view text = *loose;
    if (text.starts_with("ref: ")) {
        auto target = text.substr(5);
        while (!target.empty() && std::isspace(static_cast<unsigned char>(target.back())))
            target.remove_suffix(1);
        return Stored{std::string(target), std::nullopt};
    }
    auto id = id_of(text);
    if (!id)
        return failure(name + ": names no commit");
    return Stored{std::nullopt, id};
}

// Follows `stored` (the reference `name`) to the object it resolves to.
Result<std::optional<git_oid>> resolve_stored(const Folder& git, std::string name, Stored stored) {
    for (int depth = 0; stored.target; ++depth) {
        if (depth == k_symbolic_depth)
            return failure(name + ": too many symbolic references");
        name = *stored.target;
        stored = TRY(read_stored(git, name));
    }
    return stored.id;
}

// Adds the loose tags below `folder` (whose names begin with `prefix`) to `tags`.
Status add_loose_tags(Folder folder, const std::string& prefix,
                      std::map<std::string, std::string>& tags) {
    auto entries = TRY(folder.rest());
    for (const auto& [name, type] : entries) {
        if (name.ends_with(".lock"))
            continue;
        if (type == EntryType::Folder) {
            auto inner = TRY(folder.open_folder_if_real(name.c_str()));
            if (inner)
                TRY(add_loose_tags(std::move(*inner), prefix + name + "/", tags));
            continue;
        }
        if (type == EntryType::File)
            tags.emplace(prefix + name, "refs/tags/" + prefix + name);
    }
    return {};
}

} // namespace

std::optional<std::vector<std::string>> split_git_path(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        auto part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return std::nullopt;
        parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

Result<std::optional<std::string>> read_git_file(const Folder& folder, const char* name) {
    // Never waits on a pipe planted there: anything but a regular file fails by its name.
    auto file =
        folder.open_file(name, OpenOptions{.links = Links::NoFollow, .blocking = Blocking::NoWait});
    if (!file) {
        auto there = folder.info(name);
        if (!there)
            return std::optional<std::string>{};
        if (there->type == EntryType::Other)
            return failure(std::string(name) + " is not a regular file");
        // Past the bound of its kind, or unreadable: named.
        return failure(std::string(name) + ": " + file.error());
    }
    if (auto info = TRY(file->info()); info.type != EntryType::File)
        return failure(std::string(name) + " is not a regular file");
    std::string text;
    TRY(file->read_to_end(text));
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<Folder>> find_reference_folder(const Folder& git,
                                                    const std::vector<std::string>& parts) {
    std::optional<Folder> current;
    current.emplace(TRY(git.open_folder(".")));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!current->info(parts[i].c_str()))
            return std::optional<Folder>{};
        auto present = TRY(current->open_folder_if_real(parts[i].c_str()));
        if (!present)
            return std::optional<Folder>{};
        current.emplace(std::move(*present));
    }
    return std::optional<Folder>(std::move(*current));
}

Result<std::optional<git_oid>> resolve_reference_in(const Folder& git, const std::string& name) {
    auto stored = TRY(read_stored(git, name));
    return resolve_stored(git, name, std::move(stored));
}

Result<HeldHead> read_head_in(const Folder& git) {
    auto stored = TRY(read_stored(git, "HEAD"));
    if (!stored.target && !stored.id)
        return failure("HEAD: no such reference");
    HeldHead head;
    head.branch = stored.target;
    head.id = TRY(resolve_stored(git, "HEAD", std::move(stored)));
    return head;
}

Result<std::vector<std::pair<std::string, git_oid>>> tags_in(const Folder& git) {
    // The name of each tag and the reference to resolve it by.
    std::map<std::string, std::string> names;
    auto refs = TRY(git.open_folder_if_real("refs"));
    if (refs) {
        auto tags = TRY(refs->open_folder_if_real("tags"));
        if (tags)
            TRY(add_loose_tags(std::move(*tags), "", names));
    }
    std::map<std::string, git_oid> packed;
    TRY(each_packed(git, [&](std::string_view name, const git_oid& id) {
        if (name.starts_with("refs/tags/") && name.size() > 10)
            packed.emplace(std::string(name.substr(10)), id);
    }));
    std::vector<std::pair<std::string, git_oid>> tags;
    for (const auto& [name, id] : packed)
        if (!names.contains(name))
            tags.emplace_back(name, id);
    for (const auto& [name, full] : names) {
        // A tag whose file cannot be read or resolved is left out, as git lists none for it.
        auto id = resolve_reference_in(git, full);
        if (id && *id)
            tags.emplace_back(name, **id);
    }
    std::sort(tags.begin(), tags.end(),
              [](const auto& left, const auto& right) { return left.first < right.first; });
    return tags;
}

bool operation_under_way_in(const Folder& git) {
    auto is = [&](const char* name, EntryType type) {
        // Followed when a link, as git follows it, from the held folder.
        auto info = file_info(git.handle_path() / name, Links::Follow);
        return info && info->type == type;
    };
    return is("rebase-merge", EntryType::Folder) || is("rebase-apply", EntryType::Folder) ||
           is("MERGE_HEAD", EntryType::File) || is("REVERT_HEAD", EntryType::File) ||
           is("CHERRY_PICK_HEAD", EntryType::File) || is("BISECT_LOG", EntryType::File);
}

} // namespace quillora
