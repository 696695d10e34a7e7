#include "core/proposals/snapshot_blobs.hpp"

#include "core/review/review_store.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/run_spread.hpp"

#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// Copies the blob `id` of `from` into `to` as a stream, a piece at a time, never held whole; the
// copy is hashed as it is written, and a source that does not hold the blob's bytes fails with
// "Corrupt review blob" (what it held is stored under its own id, which nothing names).
Status copy_snapshot_blob(const fs::path& from, const fs::path& to, const std::string& id,
                          FlushBatch& written) {
    auto source = open_regular_file(from / id, Links::NoFollow);
    if (!source)
        return failure("Cannot read review blob: " + source.error());
    auto copied = write_review_blob_streamed(to, *source, written);
    if (!copied)
        return failure("Cannot read review blob: " + copied.error());
    if (*copied != id)
        return failure("Corrupt review blob");
    return {};
}

} // namespace

Result<StoredReview> write_snapshot_blobs(const fs::path& folder, const FileMap& before,
                                          const FileMap& after, const ShutdownCheck& shutdown,
                                          FlushBatch& written) {
    TRY(create_folders(folder));
    // Every content to store: after's, then before's where it is not after's at the same path.
    std::vector<const Bytes*> contents;
    contents.reserve(after.size() + before.size());
    for (const auto& [path, bytes] : after)
        contents.push_back(&bytes);
    std::vector<bool> same_as_after;
    same_as_after.reserve(before.size());
    for (const auto& [path, bytes] : before) {
        auto same = after.find(path);
        same_as_after.push_back(same != after.end() &&
                                (&same->second == &bytes || same->second == bytes));
        if (!same_as_after.back())
            contents.push_back(&bytes);
    }
    std::vector<std::string> ids(contents.size());
    std::mutex claimed_lock;
    std::set<std::string> claimed;
    TRY(run_spread(
        contents.size(), [&](std::size_t at) -> std::uint64_t { return contents[at]->size(); },
        [&](std::size_t at) -> Status {
            TRY(shutdown.status());
            ids[at] = sha1_hex(*contents[at]);
            bool mine = false;
            {
                std::lock_guard held(claimed_lock);
                mine = claimed.insert(ids[at]).second;
            }
            if (mine)
                TRY(write_review_blob(folder, ids[at], *contents[at], written));
            return {};
        }));

    StoredReview stored;
    std::size_t at = 0;
    for (const auto& [path, bytes] : after)
        stored.after.emplace_hint(stored.after.end(), path, ids[at++]);
    std::size_t index = 0;
    for (const auto& [path, bytes] : before) {
        if (same_as_after[index++])
            stored.before.emplace_hint(stored.before.end(), path, stored.after.at(path));
        else
            stored.before.emplace_hint(stored.before.end(), path, ids[at++]);
    }
    return stored;
}

Status link_snapshot_blobs(const fs::path& from, const fs::path& to, const StoredReview& stored,
                           FlushBatch& written) {
    TRY(create_folders(to));
    written.note_folder(to);
    std::set<std::string> ids;
    for (const auto* side : {&stored.before, &stored.after})
        for (const auto& [path, id] : *side)
            ids.insert(id);
    for (const auto& id : ids) {
        // Never a name that leads out of the folder.
        TRY(check_review_blob_id(id));
        std::error_code error;
        fs::create_hard_link(from / id, to / id, error);
        if (!error)
            continue;
        // A file of that name in place may be a stopped write's leftover: kept only when it holds
        // the blob's bytes (and flushed all the same), else the blob is copied over it.
        if (error == std::errc::file_exists) {
            auto size = file_info(from / id, Links::NoFollow);
            if (size && holds_review_blob(to / id, id, size->size)) {
                TRY(written.note(to / id));
                continue;
            }
        }
        TRY(copy_snapshot_blob(from, to, id, written));
    }
    return {};
}

} // namespace quillora
