#include "core/proposals/kept_contents.hpp"

#include "core/backend/counted_read.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/review/review_coding.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/flush_batch.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"

#include <set>

namespace quillora {

namespace fs = std::filesystem;

// Sizes are looked up before any content is read, so a snapshot without a large blob goes to the
// ordinary load, with `base` and `theirs` left untouched. Otherwise the review is built here,
// entry by entry, from the ids.
Result<Review> load_proposal_snapshot_changes_kept(const Backend& backend, const Proposal& proposal,
                                                   ContentFiles& base, ContentFiles& theirs) {
    auto path = TRY(proposal_snapshot_path(backend, proposal));
    auto stored = TRY(load_stored_review_naming_blobs(path));
    auto blobs = review_blob_folder(path);
    // The blobs of the paths whose versions differ, with their sizes.
    std::map<std::string, std::uint64_t> sizes;
    bool any_large = false;
    for (const auto* side : {&stored.before, &stored.after})
        for (const auto& [file, id] : *side) {
            // The path is looked up on both sides whichever side is being walked: one that is
            // missing on either side counts as changed, so additions and deletions are sized too.
            auto before = stored.before.find(file);
            auto after = stored.after.find(file);
            if (before != stored.before.end() && after != stored.after.end() &&
                before->second == after->second)
                continue;
            if (sizes.contains(id))
                continue;
            // The id becomes a file name below, so it is checked before it is joined to the blob
            // folder.
            TRY(check_review_blob_id(id));
            auto info = file_info(blobs / id, Links::NoFollow);
            if (!info)
                return failure("Cannot read review blob: " + info.error());
            sizes[id] = info->size;
            any_large = any_large || info->size > k_whole_read_bytes;
        }
    // Without a large blob the snapshot is read as it always is.
    if (!any_large)
        return load_proposal_snapshot_changes(backend, proposal);
    Review review;
    review.project_id = stored.project_id;
    review.active = stored.active;
    review.history_prompts = stored.history_prompts;
    review.history_id = stored.history_id;
    review.visual = stored.visual;
    for (auto [ids, files, kept] : {std::tuple{&stored.before, &review.before, &base},
                                    std::tuple{&stored.after, &review.after, &theirs}})
        for (const auto& [file, id] : *ids) {
            // An id without a size belongs only to unchanged paths, which are left out. An
            // unchanged path that shares its id with a changed one does come along, alike on both
            // sides, so it still compares as unchanged.
            auto size = sizes.find(id);
            if (size == sizes.end())
                continue;
            // A blob of exactly k_whole_read_bytes is still read whole; one byte more keeps it on
            // disk.
            if (size->second > k_whole_read_bytes) {
                ContentFile content{id, size->second, blobs / id};
                files->emplace(file, content_stand_in(content));
                kept->emplace(file, std::move(content));
                continue;
            }
            files->emplace(file, TRY(read_review_blob(blobs, id)));
        }
    return review;
}

Result<ScanMap> scan_project_keeping_large(Folder& root, const fs::path& root_path,
                                           TreeWriter& project, ContentFiles& ours,
                                           MemoryAccount::Charge& room, const ShutdownCheck& stop) {
    auto split = TRY(scan_open_project_files_split(root, root_path));
    // The charge goes to the caller, since the files it pays for are returned and outlive this
    // call.
    room = std::move(split.room);
    for (const auto& path : split.unread) {
        TRY(stop.status());
        auto file = TRY(open_unread_file(project, root_path, path));
        // Gone since the scan listed it: left out, as the scan leaves out a file gone.
        if (!file)
            continue;
        auto content = TRY(hash_file_content(*file, [&stop] { return stop.raised(); }));
        split.read.emplace(path, content_stand_in(content));
        ours.emplace(path, std::move(content));
    }
    return std::move(split.read);
}

Status keep_large_paths_together(FileMap& base, FileMap& theirs, FileMap& ours,
                                 ContentFiles& kept_base, ContentFiles& kept_theirs,
                                 ContentFiles& kept_ours, const fs::path& blobs) {
    FlushBatch written;
    // The paths are collected first because the loop below adds to the very maps they come from.
    std::set<std::string> paths;
    for (const auto* kept : {&kept_base, &kept_theirs, &kept_ours})
        for (const auto& [path, content] : *kept)
            paths.insert(path);
    for (const auto& path : paths)
        for (auto [files, kept] : {std::pair{&base, &kept_base}, std::pair{&theirs, &kept_theirs},
                                   std::pair{&ours, &kept_ours}}) {
            auto held = files->find(path);
            // A version that does not exist stays absent, so an added or deleted path still reads
            // as one.
            if (held == files->end() || kept->contains(path))
                continue;
            ContentFile content{sha1_hex(held->second), held->second.size(), {}};
            // The proposal's versions lie in its blobs (put there when a record of an older form
            // held them inline); the project's own file is the project's. A blob in place is
            // kept only when it holds these bytes: one that does not (a write that a power cut
            // took before its flush) is written again from them, never read as theirs.
            if (kept != &kept_ours) {
                content.file = blobs / content.id;
                TRY(create_folders(blobs));
                TRY(write_review_blob(blobs, content.id, held->second, written));
            }
            held->second = content_stand_in(content);
            kept->emplace(path, std::move(content));
        }
    // The blobs written above share one flush, and success is reported only once it has gone
    // through.
    return flush_review_blobs(written);
}

namespace {

// The file holding `content` of the path `path`: its own, or the project's through `project`.
Result<File> open_kept_content(const ContentFile& content, TreeWriter& project,
                               const fs::path& root, const std::string& path) {
    // An empty `file` marks the project's own file, which is reached through the open project
    // folder rather than by a stored path.
    if (!content.file.empty())
        return open_regular_file(content.file, Links::NoFollow);
    auto file = TRY(open_unread_file(project, root, path));
    if (!file)
        return failure("Main document changed during merge; retry");
    return std::move(*file);
}

} // namespace

// Works in two passes: the first only picks the paths, as the second erases from `kept_ours`,
// which the first walks.
Status hold_large_paths_to_merge(FileMap& base, FileMap& theirs, FileMap& ours,
                                 ContentFiles& kept_base, ContentFiles& kept_theirs,
                                 ContentFiles& kept_ours, TreeWriter& project, const fs::path& root,
                                 std::vector<MemoryAccount::Charge>& rooms,
                                 const ShutdownCheck& stop) {
    std::vector<std::string> merged;
    for (const auto& [path, mine] : kept_ours) {
        auto b = kept_base.find(path);
        auto t = kept_theirs.find(path);
        // A text merge is needed only when all three ids differ. With base A, theirs B and ours C
        // the path is merged; with A, B, A only the proposal changed it, with A, A, C only the
        // project did, and with A, B, B both made the same change.
        if (b == kept_base.end() || t == kept_theirs.end() || b->second.id == t->second.id ||
            b->second.id == mine.id || t->second.id == mine.id)
            continue;
        bool text = true;
        for (const ContentFile* content :
             std::initializer_list<const ContentFile*>{&b->second, &t->second, &mine}) {
            TRY(stop.status());
            auto file = TRY(open_kept_content(*content, project, root, path));
            // Once one version is found not to be text, the remaining ones are no longer examined.
            text = text && TRY(file_is_valid_text(file));
        }
        if (text)
            merged.push_back(path);
    }
    // A failure part way leaves some versions whole and others kept, so the maps are fit for
    // merging only after success.
    for (const auto& path : merged) {
        for (auto [files, kept] : {std::pair{&base, &kept_base}, std::pair{&theirs, &kept_theirs},
                                   std::pair{&ours, &kept_ours}}) {
            TRY(stop.status());
            // This refers into `kept`, so it must not be used after the erase that ends the pass.
            const auto& content = kept->at(path);
            auto file = TRY(open_kept_content(content, project, root, path));
            auto name = content.file.empty() ? (root / path).native() : content.file.native();
            auto read = TRY(
                read_counted_file(file, name, UINT64_MAX, ReadCost::Text, stop, RoomWait::AtOnce));
            // The project's file changed since it was hashed; a stored blob that does not hold
            // its id's bytes is corrupt, and is never merged.
            if (sha1_hex(read.text) != content.id)
                return failure(name + (content.file.empty() ? ": changed while it was read"
                                                            : ": Corrupt review blob"));
            (*files)[path] = Bytes(read.text.begin(), read.text.end());
            // The room stays counted for as long as the caller keeps `rooms`, which must be as
            // long as the bytes stay in the file maps.
            rooms.push_back(std::move(read.charge));
            kept->erase(path);
        }
    }
    return {};
}

std::map<std::string, std::string> kept_content_ids(const ContentFiles& kept) {
    std::map<std::string, std::string> ids;
    for (const auto& [path, content] : kept)
        ids.emplace(path, content.id);
    return ids;
}

// The bytes are compared as well as the path: once an entry has been given other contents, such as
// a merge's result, the kept content no longer speaks for it. The pointer leads into `kept` and
// lasts only as long as that entry.
const ContentFile* kept_content_of(const ContentFiles& kept, const std::string& path,
                                   const Bytes& bytes) {
    auto found = kept.find(path);
    if (found == kept.end() || bytes != content_stand_in(found->second))
        return nullptr;
    return &found->second;
}

} // namespace quillora
