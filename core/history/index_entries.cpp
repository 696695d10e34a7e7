#include "core/history/index_entries.hpp"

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
    return index;
}

const git_index_entry* index_entry_at(git_index* index, const std::string& repo_path) {
    return index ? git_index_get_bypath(index, repo_path.c_str(), 0) : nullptr;
}

bool same_index_entries(git_index* a, git_index* b) {
    std::size_t count = git_index_entrycount(a);
    if (git_index_entrycount(b) != count)
        return false;
    // Both are sorted by path and stage: equal indexes pair entry by entry.
    for (std::size_t i = 0; i < count; ++i) {
        const git_index_entry* left = git_index_get_byindex(a, i);
        const git_index_entry* right = git_index_get_byindex(b, i);
        if (left->mode != right->mode ||
            GIT_INDEX_ENTRY_STAGE(left) != GIT_INDEX_ENTRY_STAGE(right) ||
            !git_oid_equal(&left->id, &right->id) || std::strcmp(left->path, right->path) != 0)
            return false;
    }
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

bool same_time(const git_index_time& time, const timespec& seen) {
    return time.seconds == static_cast<std::int32_t>(seen.tv_sec) &&
           time.nanoseconds == static_cast<std::uint32_t>(seen.tv_nsec);
}

bool not_before(const git_index_time& time, const timespec& written) {
    auto seconds = static_cast<std::int64_t>(static_cast<std::uint32_t>(time.seconds));
    auto written_seconds = static_cast<std::int64_t>(static_cast<std::uint32_t>(written.tv_sec));
    return seconds > written_seconds ||
           (seconds == written_seconds && time.nanoseconds >= written.tv_nsec);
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
    if (!entry || info.type != EntryType::File || !git_oid_equal(&entry->id, &id))
        return false;
    if (!same_time(entry->mtime, info.modified) || !same_time(entry->ctime, info.changed) ||
        entry->file_size != static_cast<std::uint32_t>(info.size) ||
        entry->ino != static_cast<std::uint32_t>(info.inode) ||
        entry->dev != static_cast<std::uint32_t>(info.device))
        return false;
    return !not_before(entry->mtime, *m_read.written);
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
        // made in the old index's instant. A submodule's stat data say nothing of its content.
        if (old->mode != GIT_FILEMODE_COMMIT &&
            (!timed.written || not_before(old->mtime, *timed.written)))
            carried->file_size = 0;
        carried->flags = old->flags;
        carried->flags_extended = old->flags_extended;
    }
    return {};
}

} // namespace quillora
