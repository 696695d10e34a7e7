#include "core/history/storage/index_entries.hpp"

#include "core/history/repo_access.hpp"
#include "platform/fs/file.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace quillora {

bool is_user_held_entry(const git_index_entry& entry) {
    return (entry.flags & GIT_INDEX_ENTRY_VALID) != 0 ||
           (entry.flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0;
}

Result<std::string> repository_index_path(git_repository* repo) {
    git_buf path = GIT_BUF_INIT;
    if (int code = git_repository_item_path(&path, repo, GIT_REPOSITORY_ITEM_INDEX); code < 0)
        return failure(git_error_text(code));
    std::string text(path.ptr, path.size);
    git_buf_dispose(&path);
    return text;
}

Result<IndexHandle> read_repository_index(git_repository* repo) {
    // Opening the file reads it: the repository's own index would be read once as it is loaded
    // and again by the reread that makes sure it is current.
    auto path = TRY(repository_index_path(repo));
    return git_make<IndexHandle>(
        [&](git_index** out) { return git_index_open(out, path.c_str()); });
}

void free_index_later(IndexHandle index) {
    if (!index || !runtime_available())
        return;
    // A task that cannot start is dropped unrun, and the index with it, here.
    (void)spawn([index = std::make_shared<IndexHandle>(std::move(index))] { index->reset(); });
}

Result<IndexHandle> open_index_of_commit(const std::string& path, git_commit* commit) {
    auto index = TRY(
        git_make<IndexHandle>([&](git_index** out) { return git_index_open(out, path.c_str()); }));
    TreeHandle tree;
    if (commit)
        tree =
            TRY(git_make<TreeHandle>([&](git_tree** out) { return git_commit_tree(out, commit); }));
    // What the file held (a stale index left by an interrupted step) is not kept.
    if (int code =
            commit ? git_index_read_tree(index.get(), tree.get()) : git_index_clear(index.get());
        code < 0)
        return failure(git_error_text(code));
    // Modes as git reads them from a tree (an old git's 100664 is 100644): the index written from
    // these entries, and the folders written from it, hold what git's own would. Only the mode
    // changes, in place: the order and the cached trees stay.
    for (std::size_t i = 0, count = git_index_entrycount(index.get()); i < count; ++i) {
        auto* entry = const_cast<git_index_entry*>(git_index_get_byindex(index.get(), i));
        entry->mode = canonical_mode(entry->mode);
    }
    return index;
}

const git_index_entry* index_entry_at(git_index* index, const std::string& repo_path) {
    return index ? git_index_get_bypath(index, repo_path.c_str(), 0) : nullptr;
}

std::uint32_t canonical_mode(std::uint32_t mode) {
    switch (mode & 0170000) {
    case 0100000:
        return (mode & 0100) != 0 ? 0100755 : 0100644;
    case 0120000:
        return 0120000;
    case 0040000:
        return 0040000;
    default:
        return 0160000;
    }
}

bool stages_nothing(git_index* index, git_index* head) {
    // Both are sorted by path and stage: the stage-0 entries pair one by one.
    std::size_t count = git_index_entrycount(index);
    std::size_t head_count = git_index_entrycount(head);
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index, i);
        if (GIT_INDEX_ENTRY_STAGE(entry) != 0 ||
            (entry->flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD) != 0)
            continue;
        const git_index_entry* held = nullptr;
        while (at < head_count && !held) {
            held = git_index_get_byindex(head, at++);
            if (GIT_INDEX_ENTRY_STAGE(held) != 0)
                held = nullptr;
        }
        if (!held || std::strcmp(held->path, entry->path) != 0 ||
            !git_oid_equal(&held->id, &entry->id) ||
            canonical_mode(held->mode) != canonical_mode(entry->mode))
            return false;
    }
    // Anything HEAD holds beyond them is staged as deleted.
    for (; at < head_count; ++at)
        if (GIT_INDEX_ENTRY_STAGE(git_index_get_byindex(head, at)) == 0)
            return false;
    return true;
}

std::set<std::string> user_held_paths(git_repository* repo, const std::string& prefix) {
    std::set<std::string> paths;
    auto index = read_repository_index(repo);
    if (!index)
        return paths;
    for (std::size_t i = 0, count = git_index_entrycount(index->get()); i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(index->get(), i);
        if (!is_user_held_entry(*entry))
            continue;
        if (auto relative = strip_document_prefix(prefix, entry->path))
            paths.insert(std::move(*relative));
    }
    return paths;
}

namespace {

// git's stat cache: when an index entry may vouch for its file without the file being read. Every
// rule the history follows is here, as git's read-cache.c states it (ce_match_stat_basic, then
// is_racy_timestamp); nothing else judges an entry by its stat data. The exec bit is no part of
// it: the history never records one.

bool same_time(const git_index_time& time, const timespec& seen) {
    return time.seconds == static_cast<std::int32_t>(seen.tv_sec) &&
           time.nanoseconds == static_cast<std::uint32_t>(seen.tv_nsec);
}

// is_racy_timestamp: the entry's file was last changed in the instant the index file was written,
// or after it (its time not before the index's), so a later change in that same instant keeps
// every stat datum the entry holds: the entry says nothing of the content. A gitlink's stat data
// never vouch for anything, and never count as racy.
bool racily_clean(const git_index_entry& entry, const timespec& written) {
    if (entry.mode == GIT_FILEMODE_COMMIT)
        return false;
    auto seconds = static_cast<std::int64_t>(static_cast<std::uint32_t>(entry.mtime.seconds));
    auto written_seconds = static_cast<std::int64_t>(static_cast<std::uint32_t>(written.tv_sec));
    return seconds > written_seconds ||
           (seconds == written_seconds && entry.mtime.nanoseconds >= written.tv_nsec);
}

bool is_empty_blob(const git_oid& id) {
    static const git_oid empty = [] {
        git_oid hashed{};
        (void)git_odb_hash(&hashed, "", 0, GIT_OBJECT_BLOB);
        return hashed;
    }();
    return git_oid_equal(&id, &empty);
}

// ce_match_stat_basic and the racy check after it: yes when the entry vouches that the file of
// metadata `info` (a link not followed) holds the entry's blob, in an index file written at
// `written`.
bool stat_vouches(const git_index_entry& entry, const FileInfo& info, const timespec& written) {
    // The kind: a regular file's entry speaks only of a regular file (git: TYPE_CHANGED).
    if (info.type != EntryType::File || (entry.mode & 0170000) != 0100000)
        return false;
    // match_stat_data: the times to the nanosecond, the inode and device, the owner and group,
    // and the size, each as the index keeps it (32 bits).
    if (!same_time(entry.mtime, info.modified) || !same_time(entry.ctime, info.changed) ||
        entry.ino != static_cast<std::uint32_t>(info.inode) ||
        entry.dev != static_cast<std::uint32_t>(info.device) || entry.uid != info.user ||
        entry.gid != info.group || entry.file_size != static_cast<std::uint32_t>(info.size))
        return false;
    // A smudged entry: size 0 with a blob that is not empty is how git marks an entry it wrote
    // racily clean (ce_smudge_racily_clean_entry). The file must be read, even an empty one whose
    // other stat data still match: it may have been emptied in the index's instant.
    if (entry.file_size == 0 && !is_empty_blob(entry.id))
        return false;
    return !racily_clean(entry, written);
}

bool same_file_state(const FileInfo& a, const FileInfo& b) {
    return a.identity() == b.identity() && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

} // namespace

Result<TimedIndex> read_timed_index(git_repository* repo) {
    return read_timed_index_at(TRY(repository_index_path(repo)));
}

Result<TimedIndex> read_timed_index_at(const std::string& path) {
    // The time the index was written is that of the very file read: one replaced while it was
    // read has no time its entries can be judged by.
    auto before = file_info(path, Links::Follow);
    auto index = TRY(
        git_make<IndexHandle>([&](git_index** out) { return git_index_open(out, path.c_str()); }));
    auto after = file_info(path, Links::Follow);
    TimedIndex read{std::move(index), std::nullopt, std::nullopt};
    if (before && after && same_file_state(*before, *after)) {
        read.written = after->modified;
        read.file = *after;
    }
    return read;
}

bool is_current_index(git_repository* repo, const TimedIndex& read) {
    if (!read.index || !read.file)
        return false;
    auto path = repository_index_path(repo);
    if (!path)
        return false;
    auto file = open_regular_file(*path);
    if (!file)
        return false;
    auto now = file->info();
    if (!now || !same_file_state(*now, *read.file) ||
        now->changed.tv_sec != read.file->changed.tv_sec ||
        now->changed.tv_nsec != read.file->changed.tv_nsec || now->size < GIT_OID_RAWSZ)
        return false;
    unsigned char checksum[GIT_OID_RAWSZ];
    auto got = file->read_at(std::span(checksum), now->size - GIT_OID_RAWSZ);
    if (!got || *got != sizeof checksum)
        return false;
    const git_oid* held = git_index_checksum(read.index.get());
    return held && std::memcmp(held->id, checksum, sizeof checksum) == 0;
}

StatCache StatCache::read(git_repository* repo) {
    auto path = repository_index_path(repo);
    return path ? read_at(*path) : StatCache();
}

StatCache StatCache::read_at(const std::string& path) {
    StatCache cache;
    auto read = read_timed_index_at(path);
    if (!read || !read->written)
        return cache;
    cache.m_read = std::move(*read);
    return cache;
}

bool StatCache::holds(const git_index_entry* entry, const FileInfo& info, const git_oid& id) const {
    if (!entry || !m_read.written || !git_oid_equal(&entry->id, &id))
        return false;
    return stat_vouches(*entry, info, *m_read.written);
}

git_index_entry observed_entry(const FileInfo& info, const git_oid& id) {
    git_index_entry entry{};
    entry.ctime.seconds = static_cast<std::int32_t>(info.changed.tv_sec);
    entry.ctime.nanoseconds = static_cast<std::uint32_t>(info.changed.tv_nsec);
    entry.mtime.seconds = static_cast<std::int32_t>(info.modified.tv_sec);
    entry.mtime.nanoseconds = static_cast<std::uint32_t>(info.modified.tv_nsec);
    entry.dev = static_cast<std::uint32_t>(info.device);
    entry.ino = static_cast<std::uint32_t>(info.inode);
    entry.uid = info.user;
    entry.gid = info.group;
    entry.file_size = static_cast<std::uint32_t>(info.size);
    entry.id = id;
    return entry;
}

void apply_observed_files(git_index* index, const ObservedFiles& observed) {
    for (const auto& [repo_path, seen] : observed.files) {
        const git_index_entry* entry = index_entry_at(index, repo_path);
        if (!entry || !git_oid_equal(&entry->id, &seen.id) || entry->mode == GIT_FILEMODE_LINK)
            continue;
        // Only the stat data change, as carry_index_entries sets them.
        auto* updated = const_cast<git_index_entry*>(entry);
        updated->ctime = seen.ctime;
        updated->mtime = seen.mtime;
        updated->dev = seen.dev;
        updated->ino = seen.ino;
        updated->uid = seen.uid;
        updated->gid = seen.gid;
        updated->file_size = seen.file_size;
    }
}

Status carry_index_entries(git_index* fresh, const TimedIndex& timed) {
    git_index* previous = timed.index.get();
    // Both indexes hold their entries sorted by path: one walk side by side pairs them. Only the
    // stat data and the flags are set, on the entries in place: the path, the stage, the mode and
    // the blob, which order the index and make its cached trees, stay as they are, so the trees
    // the fresh index cached from its tree stay valid (an entry added anew would drop them).
    std::size_t old_count = git_index_entrycount(previous);
    std::size_t at = 0;
    for (std::size_t i = 0, count = git_index_entrycount(fresh); i < count; ++i) {
        const git_index_entry* entry = git_index_get_byindex(fresh, i);
        if (GIT_INDEX_ENTRY_STAGE(entry) != 0)
            continue;
        const git_index_entry* old = nullptr;
        while (at < old_count) {
            const git_index_entry* candidate = git_index_get_byindex(previous, at);
            int order = std::strcmp(candidate->path, entry->path);
            if (order > 0)
                break;
            ++at;
            if (order == 0 && GIT_INDEX_ENTRY_STAGE(candidate) == 0) {
                old = candidate;
                break;
            }
        }
        if (!old || old->mode != entry->mode || !git_oid_equal(&old->id, &entry->id))
            continue;
        auto* carried = const_cast<git_index_entry*>(entry);
        carried->ctime = old->ctime;
        carried->mtime = old->mtime;
        carried->dev = old->dev;
        carried->ino = old->ino;
        carried->uid = old->uid;
        carried->gid = old->gid;
        carried->file_size = old->file_size;
        // Racily clean: trusted in the newer index, these stat data would vouch for a change
        // made in the old index's instant; smudged as git smudges them. A submodule's stat data
        // say nothing of its content.
        if (old->mode != GIT_FILEMODE_COMMIT &&
            (!timed.written || racily_clean(*old, *timed.written)))
            carried->file_size = 0;
        carried->flags = old->flags;
        // An entry the commit now holds is no intent to add any more (git add clears it).
        carried->flags_extended =
            static_cast<std::uint16_t>(old->flags_extended & ~GIT_INDEX_ENTRY_INTENT_TO_ADD);
    }
    return {};
}

} // namespace quillora
