#include "core/history/held_refs.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quillora {

namespace {

constexpr const char* k_zero_id = "0000000000000000000000000000000000000000";

// The parts of a reference name, or nothing for a name that is no plain path below the folder.
std::optional<std::vector<std::string>> name_parts(const std::string& name) {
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

// The folder that holds the last part of `parts`, entered from `root` without following a link,
// missing folders made.
Result<Folder> enter_parent(const Folder& root, const std::vector<std::string>& parts) {
    std::optional<Folder> current;
    current.emplace(TRY(root.open_folder(".")));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const char* part = parts[i].c_str();
        // A missing folder is made; a link or anything else there fails.
        if (!current->info(part))
            TRY(current->create_folder(part));
        auto present = TRY(current->open_folder_if_real(part));
        if (present) {
            current.emplace(std::move(*present));
            continue;
        }
        return failure(parts[i] + ": not a folder");
    }
    return std::move(*current);
}

// The whole content of the file `name` of `folder` (a link there is not followed), or nothing when
// there is none.
Result<std::optional<std::string>> read_entry(const Folder& folder, const char* name) {
    auto file = folder.open_file(name, OpenOptions{.links = Links::NoFollow});
    if (!file) {
        if (auto there = folder.info(name); !there)
            return std::optional<std::string>{};
        return failure(file.error());
    }
    std::string text;
    TRY(file->read_to_end(text));
    return std::optional<std::string>(std::move(text));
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
    auto text = TRY(read_entry(git, "packed-refs"));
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

// Whether the reflogs are written for a branch, as core.logAllRefUpdates says (a repository with
// a work tree writes them when it says nothing).
bool logs_branches(git_repository* repo) {
    git_config* raw = nullptr;
    if (git_repository_config_snapshot(&raw, repo) != 0)
        return !git_repository_is_bare(repo);
    ConfigHandle config(raw);
    git_buf value = GIT_BUF_INIT;
    if (git_config_get_string_buf(&value, config.get(), "core.logallrefupdates") != 0)
        return !git_repository_is_bare(repo);
    std::string text(value.ptr, value.size);
    git_buf_dispose(&value);
    if (text == "always")
        return true;
    int on = 0;
    if (git_config_parse_bool(&on, text.c_str()) != 0)
        return !git_repository_is_bare(repo);
    return on != 0;
}

// The reflog line git writes for the move.
std::string reflog_line(const BranchMove& move) {
    std::string line = move.from ? oid_hex(*move.from) : std::string(k_zero_id);
    line += " " + oid_hex(move.to) + " ";
    const git_signature* who = move.who;
    int offset = who->when.offset;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60,
                  std::abs(offset) % 60);
    line += std::string(who->name) + " <" + who->email + "> " + std::to_string(who->when.time) +
            " " + zone;
    std::string message = move.message;
    for (auto& c : message)
        if (c == '\n')
            c = ' ';
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back())))
        message.pop_back();
    line += "\t" + message + "\n";
    return line;
}

// Appends `line` to the log `name` (below "logs/"), made when missing.
Status append_log(const Folder& git, const std::string& name, const std::string& line) {
    auto parts = name_parts("logs/" + name);
    if (!parts)
        return failure("logs/" + name + ": not a reference name");
    auto folder = TRY(enter_parent(git, *parts));
    auto file =
        TRY(folder.open_file(parts->back().c_str(), OpenOptions{.access = Access::ReadWrite,
                                                                .creation = Creation::CreateOrOpen,
                                                                .links = Links::NoFollow}));
    std::string before;
    TRY(file.read_to_end(before));
    TRY(file.write_all(line));
    return {};
}

// Whether HEAD names the branch `name` (a symbolic HEAD).
bool head_names(const Folder& git, const std::string& name) {
    auto text = read_entry(git, "HEAD");
    return text && *text && **text == "ref: " + name + "\n";
}

} // namespace

Status move_branch_in(const Folder& git, git_repository* repo, const BranchMove& move) {
    auto named = [&](const std::string& text) { return failure(move.name + ": " + text); };
    auto parts = name_parts(move.name);
    if (!parts || parts->size() < 2 || (*parts)[0] != "refs")
        return named("not a branch name");
    auto parent = enter_parent(git, *parts);
    if (!parent)
        return named(parent.error());
    const std::string& leaf = parts->back();
    std::string lock_name = leaf + ".lock";
    auto lock = parent->open_file(lock_name.c_str(), OpenOptions{.access = Access::Write,
                                                                 .creation = Creation::CreateNew,
                                                                 .links = Links::NoFollow});
    // Another program's lock file there is named with the system's text ("File exists").
    if (!lock)
        return failure(move.name + ".lock: " + lock.error());
    auto lock_identity = lock->info();
    // Every way out but the last removes our lock file, and only ours.
    auto drop = [&](Status outcome) {
        if (lock_identity) {
            auto there = parent->info(lock_name.c_str());
            if (there && there->identity() == lock_identity->identity())
                (void)parent->remove(lock_name.c_str(), EntryType::File);
        }
        return outcome;
    };
    if (!lock_identity) {
        // Made by us an instant ago (never an existing one): it goes, or it would stay behind
        // unnoted once the step's marker is gone, and hold the branch for good.
        (void)parent->remove(lock_name.c_str(), EntryType::File);
        return named(lock_identity.error());
    }
    if (auto written = lock->write_all(oid_hex(move.to) + "\n"); !written)
        return drop(named(written.error()));
    auto loose = read_entry(*parent, leaf.c_str());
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
        return drop(named("the branch exists already"));
    if (auto synced = lock->sync(); !synced)
        return drop(named(synced.error()));
    if (auto closed = lock->close(); !closed)
        return drop(named(closed.error()));
    if (move.who && logs_branches(repo)) {
        auto line = reflog_line(move);
        if (auto logged = append_log(git, move.name, line); !logged)
            return drop(named(logged.error()));
        if (head_names(git, move.name))
            if (auto logged = append_log(git, "HEAD", line); !logged)
                return drop(named(logged.error()));
    }
    if (auto renamed = parent->rename(lock_name.c_str(), *parent, leaf.c_str(), Replace::Existing);
        !renamed)
        return drop(named(renamed.error()));
    return {};
}

} // namespace quillora
