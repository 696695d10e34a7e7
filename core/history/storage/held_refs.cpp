#include "core/history/storage/held_refs.hpp"

#include "core/history/storage/held_reads.hpp"
#include "core/history/storage/packed_refs.hpp"
#include "platform/fs/append_mode.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quillora {

namespace {

constexpr const char* k_zero_id = "0000000000000000000000000000000000000000";

// The folder that holds the last part of `parts`, entered from `root` without following a link,
// missing folders made (`made`, when given, receives the index of the first part made, or the
// number of parts when none was).
Result<Folder> enter_parent(const Folder& root, const std::vector<std::string>& parts,
                            std::size_t* made = nullptr) {
    std::optional<Folder> current;
    current.emplace(TRY(root.open_folder(".")));
    if (made)
        *made = parts.size();
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* part = parts[i].c_str();
        // A missing folder is made; a link or anything else there fails.
        if (!current->info(part) && TRY(current->create_folder(part)) && made && *made > i)
            *made = i;
        auto present = TRY(current->open_folder_if_real(part));
        if (present) {
            current.emplace(std::move(*present));
            continue;
        }
        return failure(parts[i] + ": not a folder");
    }
    return std::move(*current);
}

// The commit id a loose reference's text names, or nothing for anything else.
std::optional<git_oid> loose_id(const std::string& text) {
    auto line = text.substr(0, text.find('\n'));
    git_oid id;
    if (line.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, line.c_str(), line.size()) != 0)
        return std::nullopt;
    return id;
}

// The id the packed list of `git` gives `name`, if any.
Result<std::optional<git_oid>> packed_id(const Folder& git, const std::string& name) {
    auto text = TRY(read_git_file(git, "packed-refs"));
    if (!text)
        return std::optional<git_oid>{};
    std::size_t start = 0;
    const std::string& all = *text;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string_view line(all.data() + start, end - start);
        start = end + 1;
        if (line.size() <= GIT_OID_HEXSZ + 1 || line[0] == '#' || line[0] == '^')
            continue;
        if (line[GIT_OID_HEXSZ] != ' ' || line.substr(GIT_OID_HEXSZ + 1) != name)
            continue;
        git_oid id;
        if (git_oid_fromstrn(&id, line.data(), GIT_OID_HEXSZ) != 0)
            return failure("packed-refs: an unreadable line for " + name);
        return std::optional<git_oid>(id);
    }
    return std::optional<git_oid>{};
}

// A packed reference whose name holds `name` as a folder ("<name>/x") or is a folder of it (git
// keeps no two such names), or nothing.
Result<std::optional<std::string>> packed_conflict(const Folder& git, const std::string& name) {
    auto text = TRY(read_git_file(git, "packed-refs"));
    if (!text)
        return std::optional<std::string>{};
    std::size_t start = 0;
    const std::string& all = *text;
    while (start < all.size()) {
        auto end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string_view line(all.data() + start, end - start);
        start = end + 1;
        if (line.size() <= GIT_OID_HEXSZ + 1 || line[0] == '#' || line[0] == '^' ||
            line[GIT_OID_HEXSZ] != ' ')
            continue;
        auto other = line.substr(GIT_OID_HEXSZ + 1);
        if (other.starts_with(name + "/") || name.starts_with(std::string(other) + "/"))
            return std::optional<std::string>(std::string(other));
    }
    return std::optional<std::string>{};
}

// Whether the reflog of the reference `name` is written, as core.logAllRefUpdates says: a branch's
// (and HEAD's) when it is on (a repository with a work tree writes them when it says nothing),
// any other reference's only when it says "always".
bool logs_reference(git_repository* repo, const std::string& name) {
    bool branch = name.starts_with("refs/heads/") || name == "HEAD";
    bool by_default = branch && !git_repository_is_bare(repo);
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0)
        return by_default;
    ConfigHandle config(raw);
    git_buf value = GIT_BUF_INIT;
    if (git_config_get_string_buf(&value, config.get(), "core.logallrefupdates") != 0)
        return by_default;
    std::string text(value.ptr, value.size);
    git_buf_dispose(&value);
    if (text == "always")
        return true;
    int on = 0;
    if (git_config_parse_bool(&on, text.c_str()) != 0)
        return by_default;
    return branch && on != 0;
}

// The reflog line git writes for the move: the message after a tab only when there is one.
std::string reflog_line(const BranchMove& move) {
    std::string line = move.from ? oid_hex(*move.from) : std::string(k_zero_id);
    line.append(" ").append(oid_hex(move.to)).append(" ");
    const git_signature* who = move.who;
    int offset = who->when.offset;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                  std::abs(offset) % 60);
    line.append(who->name).append(" <").append(who->email).append("> ");
    line.append(std::to_string(who->when.time)).append(" ").append(zone);
    std::string message = move.message;
    for (auto& c : message)
        if (c == '\n')
            c = ' ';
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
        message.pop_back();
    if (!message.empty())
        line.append("\t").append(message);
    line.append("\n");
    return line;
}

// Appends `line` to the log `name` (below "logs/"), made when missing, as git appends: at the
// file's end as it is when the line is written, whoever else appends meanwhile.
Status append_log(const Folder& git, const std::string& name, const std::string& line) {
    auto parts = split_git_path("logs/" + name);
    if (!parts)
        return failure("logs/" + name + ": not a reference name");
    auto folder = TRY(enter_parent(git, *parts));
    // Never waits on a pipe planted there (opening one to write waits for a reader).
    auto not_regular = failure("logs/" + name + " is not a regular file");
    if (auto there = folder.info(parts->back().c_str()); there && there->type == EntryType::Other)
        return not_regular;
    auto file =
        TRY(folder.open_file(parts->back().c_str(), OpenOptions{.access = Access::Write,
                                                                .creation = Creation::CreateOrOpen,
                                                                .links = Links::NoFollow,
                                                                .blocking = Blocking::NoWait}));
    if (TRY(file.info()).type != EntryType::File)
        return not_regular;
    TRY(append_at_end(file));
    TRY(file.write_all(line));
    return {};
}

// Whether HEAD names the branch `name` (a symbolic HEAD).
bool head_names(const Folder& git, const std::string& name) {
    auto text = read_git_file(git, "HEAD");
    return text && *text && **text == "ref: " + name + "\n";
}

// Removes the file `name` of `folder` when it is (still) the file `identity` names: ours.
void remove_if_ours(const Folder& folder, const std::string& name, const FileInfo& identity) {
    auto there = folder.info(name.c_str());
    if (there && there->identity() == identity.identity())
        (void)folder.remove(name.c_str(), EntryType::File);
}

// The lock file `name` of `folder` (`path` below the git folder), made new (never over an
// existing one) holding `content` from its first moment, under the step's marker. A failure
// names "<shown>.lock" with the system's text.
using MadeLock = StepMarker::OwnLock;
Result<MadeLock> make_lock(StepMarker* marker, const Folder& folder, const std::string& name,
                           const std::string& path, const std::string& shown,
                           std::string_view content) {
    auto noted = marker ? marker->folder() / path : std::filesystem::path(path);
    auto lock = make_whole_lock(marker, folder, name, noted, content);
    if (!lock)
        return failure(shown + ".lock: " + lock.error());
    return lock;
}

// Notes that the lock `path` (below the git folder) is gone; a failure only leaves the note of a
// lock that no longer is, which a sweep judges by its identity.
void released(StepMarker* marker, const std::string& path) {
    if (marker)
        (void)marker->note_released(marker->folder() / path);
}

// The folders of `parts` made from the index `made` on, removed again deepest first while empty:
// a failed step leaves no folder it made.
void remove_made_folders(const Folder& git, const std::vector<std::string>& parts,
                         std::size_t made) {
    for (std::size_t last = parts.size() - 1; last-- > made;) {
        std::vector<std::string> path(parts.begin(), parts.begin() + static_cast<long>(last) + 1);
        auto holder = find_reference_folder(git, path);
        if (!holder || !*holder)
            return;
        auto there = (*holder)->info(path.back().c_str());
        if (!there || there->type != EntryType::Folder ||
            !(*holder)->remove(path.back().c_str(), EntryType::Folder))
            return;
    }
}

// Where a reference's lock goes: the folder holding its file (entered from the git folder without
// following a link, missing folders made), the file's name there, and its lock file, made new.
struct ReferenceLock {
    Folder parent;
    std::string leaf;
    std::string lock_name;
    MadeLock lock;
    std::vector<std::string> parts;
    std::size_t made = 0; // the first of `parts` made for the lock
};
// Fails with "<name>: " + `not_a_name` for a name that is no plain path below "refs/", with
// "<name>: <text>" when a folder on the way cannot be entered, and as make_lock does (the folders
// made for it removed again).
Result<ReferenceLock> lock_reference(StepMarker* marker, const Folder& git, const std::string& name,
                                     const char* not_a_name, std::string_view content) {
    auto parts = split_git_path(name);
    if (!parts || parts->size() < 2 || (*parts)[0] != "refs")
        return failure(name + ": " + not_a_name);
    std::size_t made = parts->size();
    auto parent = enter_parent(git, *parts, &made);
    if (!parent) {
        remove_made_folders(git, *parts, made);
        return failure(name + ": " + parent.error());
    }
    std::string leaf = parts->back();
    std::string lock_name = leaf + ".lock";
    auto lock = make_lock(marker, *parent, lock_name, name + ".lock", name, content);
    if (!lock) {
        remove_made_folders(git, *parts, made);
        return failure(lock.error());
    }
    return ReferenceLock{std::move(*parent), std::move(leaf),   std::move(lock_name),
                         std::move(*lock),   std::move(*parts), made};
}

// Takes HEAD's lock, as git does to append to HEAD's log, holding HEAD's own text (it is never
// renamed over HEAD). Fails as make_lock does.
Result<MadeLock> lock_head(StepMarker* marker, const Folder& git) {
    auto text = TRY(read_git_file(git, "HEAD"));
    return make_lock(marker, git, "HEAD.lock", "HEAD.lock", "HEAD", text.value_or(std::string()));
}

} // namespace

Status move_branch_in(const Folder& git, git_repository* repo, const BranchMove& move) {
    auto named = [&](const std::string& text) { return failure(move.name + ": " + text); };
    auto held = TRY(
        lock_reference(move.marker, git, move.name, "not a branch name", oid_hex(move.to) + "\n"));
    const Folder& parent = held.parent;
    const std::string& leaf = held.leaf;
    const std::string& lock_name = held.lock_name;
    MadeLock& lock = held.lock;
    // Every way out but the last removes our lock file, and only ours, and the folders made for
    // it.
    auto drop = [&](Status outcome) {
        remove_if_ours(parent, lock_name, lock.info);
        released(move.marker, move.name + ".lock");
        remove_made_folders(git, held.parts, held.made);
        return outcome;
    };
    // An empty folder where the reference goes (left by a deleted "<name>/x" or a killed step) is
    // removed, as git does; one that holds anything stays and fails the read below.
    if (auto there = parent.info(leaf.c_str()); there && there->type == EntryType::Folder)
        (void)parent.remove(leaf.c_str(), EntryType::Folder);
    auto loose = read_git_file(parent, leaf.c_str());
    if (!loose)
        return drop(named(loose.error()));
    std::optional<git_oid> present;
    if (*loose) {
        present = loose_id(**loose);
        if (!present)
            return drop(named("the branch's file names no commit"));
    } else {
        auto packed = packed_id(git, move.name);
        if (!packed)
            return drop(named(packed.error()));
        present = *packed;
    }
    if (move.from && (!present || !git_oid_equal(&*present, &*move.from)))
        return drop(named("the branch does not name the commit the step built on"));
    if (!move.from && present)
        return drop(named(move.name.starts_with("refs/heads/") ? "the branch exists already"
                                                               : k_reference_exists));
    if (!move.from) {
        auto conflict = packed_conflict(git, move.name);
        if (!conflict)
            return drop(named(conflict.error()));
        if (*conflict)
            return drop(failure("'" + **conflict + "' exists; cannot create '" + move.name + "'"));
    }
    // Not flushed, as git's defaults flush no reference: the objects the branch names are left
    // to the system's write-back too, and a branch flushed before them would be no safer.
    if (auto closed = lock.file.close(); !closed)
        return drop(named(closed.error()));
    if (move.who && logs_reference(repo, move.name)) {
        auto line = reflog_line(move);
        // HEAD's log is written under HEAD's lock, as git writes it.
        std::optional<MadeLock> head;
        if (head_names(git, move.name)) {
            auto locked = lock_head(move.marker, git);
            if (!locked)
                return drop(named(locked.error()));
            head.emplace(std::move(*locked));
        }
        auto logged = append_log(git, move.name, line);
        if (logged && head)
            logged = append_log(git, "HEAD", line);
        if (head) {
            remove_if_ours(git, "HEAD.lock", head->info);
            released(move.marker, "HEAD.lock");
        }
        if (!logged)
            return drop(named(logged.error()));
    }
    if (auto renamed = parent.rename(lock_name.c_str(), parent, leaf.c_str(), Replace::Existing);
        !renamed)
        return drop(named(renamed.error()));
    released(move.marker, move.name + ".lock");
    return {};
}

namespace {

// Rewrites the packed list of `git` without `name` under git's lock "packed-refs.lock", made
// holding `expected` (packed_refs_without of the list the step read before): the list as read
// under the lock must give the same text, else nothing is written.
Status drop_packed(StepMarker* marker, const Folder& git, git_repository* repo,
                   const std::string& name, const std::optional<std::string>& expected) {
    auto changed = "packed-refs: the packed references changed while the step read them";
    if (!expected)
        return failure(changed);
    auto lock = TRY(
        make_lock(marker, git, "packed-refs.lock", "packed-refs.lock", "packed-refs", *expected));
    auto drop = [&](std::string text) {
        remove_if_ours(git, "packed-refs.lock", lock.info);
        released(marker, "packed-refs.lock");
        return failure("packed-refs: " + text);
    };
    auto text = read_git_file(git, "packed-refs");
    if (!text)
        return drop(text.error());
    if (!*text) {
        remove_if_ours(git, "packed-refs.lock", lock.info);
        released(marker, "packed-refs.lock");
        return {};
    }
    if (packed_refs_without(repo, **text, name) != *expected)
        return drop("the packed references changed while the step read them");
    // Not flushed, as a branch is not (move_branch_in).
    if (auto closed = lock.file.close(); !closed)
        return drop(closed.error());
    if (auto renamed = git.rename("packed-refs.lock", git, "packed-refs", Replace::Existing);
        !renamed)
        return drop(renamed.error());
    released(marker, "packed-refs.lock");
    return {};
}

// Removes the reflog of `name` (below "logs/") when there is one; a missing folder is no failure.
Status remove_log(const Folder& git, const std::string& name) {
    auto parts = split_git_path("logs/" + name);
    if (!parts)
        return {};
    auto folder = TRY(find_reference_folder(git, *parts));
    if (!folder)
        return {};
    auto there = folder->info(parts->back().c_str());
    if (!there || there->type != EntryType::File)
        return {};
    return folder->remove(parts->back().c_str(), EntryType::File);
}

// Removes the folders of `name`'s path below its first two parts ("refs/tags/a" of
// "refs/tags/a/b") that are empty now, deepest first, as git does after a deletion: a folder left
// would keep a reference of its name ("refs/tags/a") from being made. A folder that is not empty
// (or not a real folder) stops it; nothing else is touched.
void remove_empty_folders(const Folder& git, const std::string& name) {
    auto parts = split_git_path(name);
    if (!parts)
        return;
    std::size_t keep = parts->front() == "logs" ? 3 : 2;
    for (std::size_t last = parts->size() - 1; last > keep; --last) {
        std::vector<std::string> path(parts->begin(), parts->begin() + static_cast<long>(last));
        auto holder = find_reference_folder(git, path);
        if (!holder || !*holder)
            return;
        auto there = (*holder)->info(path.back().c_str());
        if (!there || there->type != EntryType::Folder)
            return;
        if (!(*holder)->remove(path.back().c_str(), EntryType::Folder))
            return;
    }
}

} // namespace

Status delete_reference_in(const Folder& git, git_repository* repo, const ReferenceDeletion& del) {
    auto named = [&](const std::string& text) { return failure(del.name + ": " + text); };
    // Its lock holds the step's owner text: a deletion never renames it.
    auto owner = del.marker ? del.marker->owner_text() : std::string("quillora\n");
    auto held = TRY(lock_reference(del.marker, git, del.name, "not a reference name", owner));
    const Folder& parent = held.parent;
    const std::string& leaf = held.leaf;
    const std::string& lock_name = held.lock_name;
    MadeLock& lock = held.lock;
    // Every way out removes our lock file, and only ours.
    auto finish = [&](Status outcome) {
        remove_if_ours(parent, lock_name, lock.info);
        released(del.marker, del.name + ".lock");
        remove_made_folders(git, held.parts, held.made);
        return outcome;
    };
    auto loose = read_git_file(parent, leaf.c_str());
    if (!loose)
        return finish(named(loose.error()));
    auto packed = packed_id(git, del.name);
    if (!packed)
        return finish(named(packed.error()));
    if (!*loose && !*packed)
        return finish(named("no such reference"));
    if (del.expected) {
        auto present = *loose ? loose_id(**loose) : *packed;
        if (!present || !git_oid_equal(&*present, &*del.expected))
            return finish(named("the reference changed while the step read it"));
    }
    // The packed list first, then the loose file: a reader never meets an older packed value
    // where the loose file was.
    if (*packed)
        if (auto dropped = drop_packed(del.marker, git, repo, del.name, del.packed_after); !dropped)
            return finish(named(dropped.error()));
    if (*loose)
        if (auto removed = parent.remove(leaf.c_str(), EntryType::File); !removed)
            return finish(named(removed.error()));
    if (auto removed = remove_log(git, del.name); !removed)
        return finish(named("its reflog: " + removed.error()));
    auto done = finish({});
    remove_empty_folders(git, del.name);
    remove_empty_folders(git, "logs/" + del.name);
    return done;
}

Result<std::optional<std::string>> read_packed_refs(const Folder& git) {
    return read_git_file(git, "packed-refs");
}

} // namespace quillora
