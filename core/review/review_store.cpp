#include "core/review/review_store.hpp"

#include "core/backend/counted_read.hpp"
#include "core/review/review_coding.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/hash.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/runtime/run_spread.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// The stored review's text, counted in the process's memory account with room for what is
// decoded from it (an older review holds its files inline) from before it is read, and refused
// at once past what the whole lets such a record hold. Counted at once: the reader may hold the
// projects lock.
Result<CountedText> read_counted_review(const fs::path& path) {
    return read_counted_file(path, k_content_record_bytes, ReadCost::TextAndDecoded,
                             ShutdownCheck(), RoomWait::AtOnce);
}

// Review files are read without a depth limit of their own: skipping is iterative and the chain
// bound stops the decoders first.
constexpr std::size_t k_unbounded_depth = std::size_t(1) << 40;

struct TopLevelMember {
    std::string key;
    std::size_t value_start = 0;
    std::size_t value_end = 0;
};

// Reads the members of the top-level object without decoding them (an empty list for any other
// value); checks the syntax of the whole text.
Result<std::vector<TopLevelMember>> scan_top_level(std::string_view text) {
    JsonCursor in(text, k_unbounded_depth);
    std::vector<TopLevelMember> members;
    if (in.peek() == JsonCursor::Kind::Object) {
        TRY(in.begin_object("a map"));
        std::string key;
        while (TRY(in.next_key(key))) {
            (void)in.peek();
            TopLevelMember member{key, in.position(), 0};
            TRY(in.skip_value());
            member.value_end = in.position();
            members.push_back(std::move(member));
        }
    } else {
        TRY(in.skip_value());
    }
    TRY(in.finish());
    return members;
}

const TopLevelMember* last_member(const std::vector<TopLevelMember>& members,
                                  std::string_view key) {
    const TopLevelMember* found = nullptr;
    for (const auto& member : members)
        if (member.key == key)
            found = &member;
    return found;
}

bool member_is(std::string_view text, const TopLevelMember* member, std::string_view literal) {
    return member &&
           text.substr(member->value_start, member->value_end - member->value_start) == literal;
}

// The blobs already read and checked while loading one review file, by id: most files have the
// same version on both sides, which is then read once. The pointers name elements of the maps
// being built, which keep their nodes when they are moved into the review.
using ReadBlobs = std::unordered_map<std::string, const Bytes*>;

// Blobs read and checked already, by id, whose bytes a load takes instead of reading them again.
using HeldBlobs = std::unordered_map<std::string, Bytes>;

// The bytes of the blob `id`: taken from `held` when they are there, else read and checked.
Result<Bytes> take_blob(const fs::path& folder, const std::string& id, HeldBlobs* held) {
    if (held)
        if (auto node = held->extract(id))
            return std::move(node.mapped());
    return read_review_blob(folder, id);
}

Result<FileMap> read_blob_map(const fs::path& folder, const std::map<std::string, std::string>& ids,
                              ReadBlobs& read, HeldBlobs* held) {
    FileMap files;
    for (const auto& [path, id] : ids) {
        auto known = read.find(id);
        auto placed = known != read.end()
                          ? files.emplace_hint(files.end(), path, *known->second)
                          : files.emplace_hint(files.end(), path, TRY(take_blob(folder, id, held)));
        if (known == read.end())
            read.emplace(id, &placed->second);
    }
    return files;
}

// Copies one level's own fields between a review and its stored form: all but its files and the
// level before it.
template <class To, class From> void copy_level_fields(To& to, const From& from) {
    to.project_id = from.project_id;
    to.active = from.active;
    to.history_prompts = from.history_prompts;
    to.history_id = from.history_id;
    to.visual = from.visual;
}

// Turns the stored chain into a review, level by level, reading and checking every blob (or
// taking it from `held`).
Result<Review> review_from_stored(const StoredReview& stored, const fs::path& folder,
                                  HeldBlobs* held = nullptr) {
    Review top;
    Review* target = &top;
    ReadBlobs read;
    for (const StoredReview* level = &stored; level; level = level->previous.get()) {
        if (level->format_version != 1)
            return failure("Unsupported review format");
        copy_level_fields(*target, *level);
        target->before = TRY(read_blob_map(folder, level->before, read, held));
        target->after = TRY(read_blob_map(folder, level->after, read, held));
        if (level->previous) {
            target->previous = std::make_unique<Review>();
            target = target->previous.get();
        }
    }
    return top;
}

std::function<void(ReviewWriteStep, const fs::path&)>& review_write_hook() {
    static std::function<void(ReviewWriteStep, const fs::path&)> hook;
    return hook;
}

void reach(ReviewWriteStep step, const fs::path& path) {
    if (auto& hook = review_write_hook())
        hook(step, path);
}

// The copy a streamed write has under way in a blob folder, named with this and a UUID.
constexpr std::string_view k_incoming_prefix = "incoming-";

// Deletes the blobs of the folder of the review file `path` outside `referenced`: called once a
// file that no longer names them is in place.
void remove_unreferenced_blobs(const fs::path& path, const std::set<std::string>& referenced) {
    auto folder = review_blob_folder(path);
    auto reader = Folder::open(folder);
    if (!reader)
        return;
    std::vector<std::string> unused;
    for (;;) {
        auto entry = reader->next();
        if (!entry || !*entry)
            break;
        std::string name = (*entry)->name;
        if (!referenced.contains(name))
            unused.push_back(std::move(name));
    }
    for (const auto& name : unused) {
        // The copy a streamed write is making (of this instance or another sharing the data
        // folder) is locked by its writer until it has its name: only a stopped write's
        // leftover is removed.
        std::optional<FileLock> unheld;
        if (name.starts_with(k_incoming_prefix)) {
            auto taken = FileLock::try_acquire(folder / name);
            if (!taken || !*taken)
                continue;
            unheld.emplace(std::move(**taken));
        }
        (void)remove_file(folder / name);
    }
}

Result<std::string> review_file_text(const StoredReview& review) {
    PrettyJsonWriter out;
    write_stored_review(out, review);
    return out.take();
}

// Writes the review file (atomically), then deletes the blobs of its folder outside `referenced`.
Status write_review_file(const fs::path& path, const StoredReview& review,
                         const std::set<std::string>& referenced) {
    auto text = TRY(review_file_text(review));
    TRY(write_file_atomic(path, text));
    reach(ReviewWriteStep::ReviewFileWritten, path);
    remove_unreferenced_blobs(path, referenced);
    return {};
}

// The blobs a stored chain names, or k_review_chain_too_deep for a chain too long to store.
Result<std::set<std::string>> referenced_blobs(const StoredReview& review) {
    std::set<std::string> referenced;
    std::size_t levels = 0;
    for (const StoredReview* level = &review; level; level = level->previous.get())
        if (++levels > k_max_review_chain)
            return failure(k_review_chain_too_deep);
    for (const StoredReview* level = &review; level; level = level->previous.get())
        for (const auto* side : {&level->before, &level->after})
            for (const auto& [file, id] : *side)
                referenced.insert(id);
    return referenced;
}

// Stages the review file `path` holding `text` in `batch`; once it is named, the blobs of its
// folder outside `referenced` are deleted.
Status stage_review_text(RecordBatch& batch, const fs::path& path, std::string_view text,
                         std::set<std::string> referenced) {
    return stage_record(batch, path, text, [path, referenced = std::move(referenced)] {
        reach(ReviewWriteStep::ReviewFileWritten, path);
        remove_unreferenced_blobs(path, referenced);
    });
}

// The piece a streamed blob is read and written in: never the whole file at once.
constexpr std::size_t k_streamed_blob_piece = std::size_t(1) << 20;

// Files up to this size are read whole into a blob; larger ones are hashed and written as streams.
constexpr std::uint64_t k_whole_blob_bytes = std::uint64_t(4) << 20;

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

fs::path review_blob_folder(const fs::path& review_file) {
    auto folder = review_file;
    folder.replace_extension("blobs");
    return folder;
}

Result<std::string> write_review_blob(const fs::path& folder, const Bytes& bytes,
                                      FlushBatch& written) {
    std::string id = sha1_hex(bytes);
    TRY(write_review_blob(folder, id, bytes, written));
    return id;
}

Status write_review_blob(const fs::path& folder, const std::string& id, const Bytes& bytes,
                         FlushBatch& written) {
    auto blob = folder / id;
    // A blob in place may be a stopped write's leftover rather than an earlier store's: kept only
    // when it holds these bytes, and flushed all the same (a write stopped before its flush leaves
    // it in memory alone).
    if (!holds_review_blob(blob, id, bytes.size()))
        // Flushed with the others of its review (flush_review_blobs), not one by one.
        TRY(write_file_atomic(blob, bytes, Flush::Later));
    return written.note(blob);
}

bool holds_review_blob(const fs::path& blob, const std::string& id, std::uint64_t size) {
    auto info = file_info(blob, Links::NoFollow);
    if (!info || info->size != size)
        return false;
    Sha1Stream digest;
    auto read = read_file_no_follow_in_pieces(blob, [&digest](std::span<const std::uint8_t> piece) {
        digest.update(piece.data(), piece.size());
    });
    return read && digest.finish_hex() == id;
}

Status flush_review_blobs(FlushBatch& written) {
    return written.flush([](const fs::path& path, FlushedEntry entry) {
        reach(entry == FlushedEntry::File ? ReviewWriteStep::BlobFlushed
                                          : ReviewWriteStep::BlobFolderFlushed,
              path);
    });
}

void set_review_write_hook(std::function<void(ReviewWriteStep, const fs::path&)> hook) {
    review_write_hook() = std::move(hook);
}

namespace {

// "Invalid review blob identifier" for an id that is not 40 hexadecimal digits, and "Corrupt
// review blob" for one in upper case, which can never match its digest (blob names are lower
// case).
Status check_blob_id(const std::string& id) {
    if (id.size() != 40)
        return failure("Invalid review blob identifier");
    for (char c : id)
        if (!is_hex_digit(c))
            return failure("Invalid review blob identifier");
    for (char c : id)
        if (c >= 'A' && c <= 'F')
            return failure("Corrupt review blob");
    return {};
}

// Reads the blob `id` and checks it against its id as read_review_blob does, failing as it
// does, without keeping its bytes.
Status check_review_blob(const fs::path& folder, const std::string& id) {
    TRY(check_blob_id(id));
    Sha1Stream digest;
    auto read =
        read_file_no_follow_in_pieces(folder / id, [&](std::span<const std::uint8_t> piece) {
            digest.update(piece.data(), piece.size());
        });
    if (!read)
        return failure("Cannot read review blob: " + read.error());
    if (digest.finish_hex() != id)
        return failure("Corrupt review blob");
    return {};
}

} // namespace

Status check_review_blob_id(const std::string& id) {
    return check_blob_id(id);
}

Result<Bytes> read_review_blob(const fs::path& folder, const std::string& id, BlobRoom counted) {
    TRY(check_blob_id(id));
    auto path = folder / id;
    auto file = open_regular_file(path, Links::NoFollow);
    if (!file)
        return failure("Cannot read review blob: " + file.error());
    auto info = file->info();
    if (!info)
        return failure("Cannot read review blob: " + info.error());
    // Refused at once, by name, when the whole could never hold it; else its room is counted
    // before a byte is read (at once: the reader may hold the projects lock).
    TRY(check_counted_size(info->size, path.native(), ReadCost::Text));
    MemoryAccount::Charge room;
    if (counted == BlobRoom::Counted)
        TRY(take_room(room, static_cast<std::size_t>(info->size), ShutdownCheck(),
                      RoomWait::AtOnce));
    Bytes bytes(static_cast<std::size_t>(info->size));
    std::size_t held = 0;
    Sha1Stream digest;
    for (;;) {
        // A blob never grows; one that did is corrupt, and only its first bytes are read.
        if (held == bytes.size()) {
            std::uint8_t probe = 0;
            auto more = file->read_some({&probe, 1});
            if (!more)
                return failure("Cannot read review blob: " + more.error());
            if (*more != 0)
                return failure("Corrupt review blob");
            break;
        }
        auto read = file->read_some({bytes.data() + held, bytes.size() - held});
        if (!read)
            return failure("Cannot read review blob: " + read.error());
        if (*read == 0)
            return failure("Corrupt review blob");
        digest.update(bytes.data() + held, *read);
        held += *read;
    }
    if (digest.finish_hex() != id)
        return failure("Corrupt review blob");
    return bytes;
}

Result<std::string> write_review_blob_streamed(const fs::path& folder, File& source,
                                               FlushBatch& written, const ShutdownCheck& stop) {
    // A file is read from here to the end it had when the copy began: what it grows by meanwhile
    // is refused rather than followed. A pipe has no such end.
    const auto info = TRY(source.info());
    const std::uint64_t at_start =
        info.type == EntryType::File ? info.size : std::numeric_limits<std::uint64_t>::max();
    // Written under a name no blob can have (blob names are 40 digits), renamed once its id is
    // known; a leftover of a stopped write is swept with the other unnamed files of the folder.
    // The copy is locked from its making until it is renamed or removed, so that the sweep of a
    // review file written meanwhile in the same folder leaves it. A sweep that took it in the
    // moment between its making and its lock is met by making another.
    std::string incoming_name;
    fs::path incoming;
    std::optional<File> opened;
    std::optional<FileLock> held;
    for (int attempt = 0; !held; ++attempt) {
        incoming_name = std::string(k_incoming_prefix) + new_uuid_v4();
        incoming = folder / incoming_name;
        opened.emplace(TRY(open_file(
            incoming,
            {.access = Access::Write, .creation = Creation::CreateNew, .links = Links::NoFollow})));
        auto lock = FileLock::acquire(incoming);
        if (lock && lock->still_names(incoming)) {
            held.emplace(std::move(*lock));
        } else if (attempt == 2) {
            (void)remove_file(incoming);
            return failure(incoming.string() + ": " +
                           (lock ? std::string("removed while it was made") : lock.error()));
        }
    }
    auto& out = *opened;
    Sha1Stream digest;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> buffer(k_streamed_blob_piece);
    auto copied = [&]() -> Status {
        for (;;) {
            TRY(stop.status());
            auto read = TRY(source.read_some(buffer));
            if (read == 0)
                return out.close();
            if (read > at_start - size)
                return failure("changed while it was read");
            std::span<const std::uint8_t> piece(buffer.data(), read);
            digest.update(piece.data(), piece.size());
            TRY(out.write_all(piece));
            size += read;
        }
    }();
    if (!copied) {
        (void)remove_file(incoming);
        return failure(copied.error());
    }
    std::string id = digest.finish_hex();
    auto blob = folder / id;
    // A blob in place that holds these bytes is kept, and flushed all the same, as the
    // whole-content write keeps it.
    if (holds_review_blob(blob, id, size)) {
        (void)remove_file(incoming);
        TRY(written.note(blob));
        return id;
    }
    // Over anything else of the same name, as the whole-content write does.
    auto moved = [&]() -> Status {
        auto blobs = TRY(Folder::open(folder));
        return blobs.rename(incoming_name.c_str(), blobs, id.c_str(), Replace::Existing);
    }();
    if (!moved) {
        (void)remove_file(incoming);
        return failure(incoming.string() + ": " + moved.error());
    }
    TRY(written.note(blob));
    return id;
}

Result<std::string> write_review_blob_of_file(const fs::path& folder, File& source,
                                              FlushBatch& written) {
    auto info = TRY(source.info());
    if (info.size <= k_whole_blob_bytes) {
        // Read to its end as found then: a file that grew meanwhile is taken with what it holds.
        Bytes bytes(static_cast<std::size_t>(info.size));
        std::size_t held = 0;
        for (;;) {
            if (held == bytes.size())
                bytes.resize(held + std::max<std::size_t>(held, 4096));
            auto read = TRY(source.read_some({bytes.data() + held, bytes.size() - held}));
            if (read == 0)
                break;
            held += read;
        }
        bytes.resize(held);
        return write_review_blob(folder, bytes, written);
    }
    // Hashed first, without moving the file's position: a content stored already (a file the
    // turn left as it was) is not copied again.
    Sha1Stream digest;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> buffer(k_streamed_blob_piece);
    for (;;) {
        auto read = TRY(source.read_at(buffer, size));
        if (read == 0)
            break;
        digest.update(buffer.data(), read);
        size += read;
    }
    auto id = digest.finish_hex();
    if (holds_review_blob(folder / id, id, size)) {
        TRY(written.note(folder / id));
        return id;
    }
    buffer = {};
    return write_review_blob_streamed(folder, source, written);
}

namespace {

// Removes the paths that both sides hold with the same content (the same blob id, or bytes).
template <class Side, class Level> void drop_unchanged(Level* level) {
    for (; level; level = level->previous.get()) {
        Side& after = level->after;
        for (auto it = level->before.begin(); it != level->before.end();) {
            auto other = after.find(it->first);
            if (other != after.end() && other->second == it->second) {
                after.erase(other);
                it = level->before.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// The ids of the blobs that a chain keeps once drop_unchanged has removed what it holds unchanged.
std::set<std::string> changed_blob_ids(const StoredReview& stored) {
    std::set<std::string> ids;
    for (const StoredReview* level = &stored; level; level = level->previous.get())
        for (const auto* side : {&level->before, &level->after}) {
            const auto& other = side == &level->before ? level->after : level->before;
            for (const auto& [path, id] : *side)
                if (auto found = other.find(path); found == other.end() || found->second != id)
                    ids.insert(id);
        }
    return ids;
}

// What a blob that is only checked is taken to weigh when the checks are spread over threads: its
// size is not known before it is read, and most blobs of a project are sources of some kilobytes.
constexpr std::uint64_t k_checked_blob_weight = std::uint64_t{16} << 10;

// Reads and checks each blob a stored review names, once, at every level of its chain; the bytes
// of the blobs `wanted` names are handed to `held`, the others are only hashed. Many blobs that
// are only hashed are checked on a few threads; the kept ones are read on the caller's thread
// (fresh memory is faulted in no faster by several threads on this system, and costs them more).
// Whichever way, the failure is that of the first bad blob in the order a whole load reads them.
Status check_blobs(const StoredReview& stored, const fs::path& folder,
                   const std::set<std::string>& wanted = {}, HeldBlobs* held = nullptr) {
    std::vector<const std::string*> ids;
    std::unordered_set<std::string_view> listed;
    for (const StoredReview* level = &stored; level; level = level->previous.get()) {
        // A level the load refuses ends the checks there, as the load itself stops.
        if (level->format_version != 1)
            break;
        for (const auto* side : {&level->before, &level->after})
            for (const auto& [path, id] : *side)
                if (listed.insert(id).second)
                    ids.push_back(&id);
    }
    std::vector<std::size_t> checked_only;
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < ids.size(); ++i)
        (held && wanted.contains(*ids[i]) ? kept : checked_only).push_back(i);

    // The first failure of each kind by index: the lower of the two answers.
    std::vector<char> failed(checked_only.size(), 0);
    auto checked = run_spread(
        checked_only.size(), [](std::size_t) { return k_checked_blob_weight; },
        [&](std::size_t k) {
            auto status = check_review_blob(folder, *ids[checked_only[k]]);
            failed[k] = status ? 0 : 1;
            return status;
        });
    auto first_failed = std::find(failed.begin(), failed.end(), 1);
    std::size_t checked_failure = first_failed == failed.end()
                                      ? ids.size()
                                      : checked_only[std::size_t(first_failed - failed.begin())];
    for (std::size_t i : kept) {
        if (i > checked_failure)
            break;
        auto bytes = read_review_blob(folder, *ids[i]);
        if (!bytes)
            return failure(bytes.error());
        held->emplace(*ids[i], std::move(*bytes));
    }
    return checked;
}

Result<Review> load_review_file(const fs::path& path, bool summary_if_active, bool changes_only) {
    auto counted = TRY(read_counted_review(path));
    const std::string& text = counted.text;
    auto members = TRY(scan_top_level(text));
    if (summary_if_active && member_is(text, last_member(members, "active"), "true")) {
        Review summary;
        summary.active = true;
        return summary;
    }
    JsonCursor in(text, k_unbounded_depth);
    if (last_member(members, "formatVersion")) {
        auto stored = TRY(read_stored_review(in));
        if (changes_only) {
            // Every blob is still read and checked, in the order a whole load reads them, so a
            // missing or corrupt one fails with the same message; the unchanged ones are only
            // not kept, and the changed ones are not read a second time.
            auto folder = review_blob_folder(path);
            HeldBlobs held;
            TRY(check_blobs(stored, folder, changed_blob_ids(stored), &held));
            drop_unchanged<std::map<std::string, std::string>>(&stored);
            return review_from_stored(stored, folder, &held);
        }
        return review_from_stored(stored, review_blob_folder(path));
    }
    auto review = TRY(read_review(in, RepeatedKeys::KeepLast));
    if (changes_only)
        drop_unchanged<FileMap>(&review);
    return review;
}

} // namespace

Result<Review> load_stored_review(const fs::path& path, bool summary_if_active) {
    return load_review_file(path, summary_if_active, false);
}

Result<FileMap> load_stored_review_side(const fs::path& path, bool before_side) {
    auto counted = TRY(read_counted_review(path));
    const std::string& text = counted.text;
    auto members = TRY(scan_top_level(text));
    JsonCursor in(text, k_unbounded_depth);
    if (!last_member(members, "formatVersion")) {
        auto review = TRY(read_review(in, RepeatedKeys::KeepLast));
        return before_side ? std::move(review.before) : std::move(review.after);
    }
    auto stored = TRY(read_stored_review(in));
    if (stored.format_version != 1)
        return failure("Unsupported review format");
    const auto& kept = before_side ? stored.before : stored.after;
    std::set<std::string> wanted;
    for (const auto& [file, id] : kept)
        wanted.insert(id);
    HeldBlobs held;
    TRY(check_blobs(stored, review_blob_folder(path), wanted, &held));
    // A level below that the whole load refuses fails this load too.
    for (const StoredReview* level = stored.previous.get(); level; level = level->previous.get())
        if (level->format_version != 1)
            return failure("Unsupported review format");
    // Each blob's bytes are moved to the last path that holds them and copied for the others.
    std::map<std::string, std::size_t> uses;
    for (const auto& [path, id] : kept)
        ++uses[id];
    FileMap files;
    for (const auto& [path, id] : kept) {
        auto& bytes = held.at(id);
        if (--uses[id] == 0)
            files.emplace_hint(files.end(), path, std::move(bytes));
        else
            files.emplace_hint(files.end(), path, bytes);
    }
    return files;
}

Result<Review> load_stored_review_changes(const fs::path& path) {
    return decode_stored_record(path.native(), [&] { return load_review_file(path, false, true); });
}

Result<StoredReview> load_stored_review_naming_blobs(const fs::path& path) {
    auto counted = TRY(read_counted_review(path));
    const std::string& text = counted.text;
    auto members = TRY(scan_top_level(text));
    JsonCursor in(text, k_unbounded_depth);
    if (last_member(members, "formatVersion")) {
        auto stored = TRY(read_stored_review(in));
        for (const StoredReview* level = &stored; level; level = level->previous.get())
            if (level->format_version != 1)
                return failure("Unsupported review format");
        return stored;
    }
    // The older form holds its files inline: they become blobs of the file's folder, on disk
    // before they are named.
    auto review = TRY(read_review(in, RepeatedKeys::KeepLast));
    auto folder = review_blob_folder(path);
    TRY(create_folders(folder));
    FlushBatch written;
    std::set<std::string> stored_ids;
    StoredReview top;
    StoredReview* target = &top;
    for (const Review* level = &review; level; level = level->previous.get()) {
        copy_level_fields(*target, *level);
        for (const auto& [side, ids] :
             {std::pair{&level->before, &target->before}, std::pair{&level->after, &target->after}})
            for (const auto& [file, bytes] : *side) {
                auto id = sha1_hex(bytes);
                if (stored_ids.insert(id).second)
                    TRY(write_review_blob(folder, id, bytes, written));
                ids->emplace_hint(ids->end(), file, std::move(id));
            }
        if (level->previous) {
            target->previous = std::make_unique<StoredReview>();
            target = target->previous.get();
        }
    }
    TRY(flush_review_blobs(written));
    return top;
}

Result<std::optional<StoredReview>> load_stored_review_if_naming_blobs(const fs::path& path) {
    auto counted = TRY(read_counted_review(path));
    auto members = TRY(scan_top_level(counted.text));
    if (!last_member(members, "formatVersion"))
        return std::optional<StoredReview>();
    JsonCursor in(counted.text, k_unbounded_depth);
    auto stored = TRY(read_stored_review(in));
    for (const StoredReview* level = &stored; level; level = level->previous.get())
        if (level->format_version != 1)
            return failure("Unsupported review format");
    return std::optional<StoredReview>(std::move(stored));
}

Result<bool> stored_review_is_active(const fs::path& path) {
    auto counted = TRY(read_counted_review(path));
    auto members = TRY(scan_top_level(counted.text));
    return member_is(counted.text, last_member(members, "active"), "true");
}

Status check_stored_review_blobs(const StoredReview& stored, const fs::path& folder) {
    TRY(check_blobs(stored, folder));
    for (const StoredReview* level = &stored; level; level = level->previous.get())
        if (level->format_version != 1)
            return failure("Unsupported review format");
    return {};
}

Result<Review> load_stored_review_any(const fs::path& path) {
    return load_stored_review(path, false);
}

Status store_review(const fs::path& path, const Review& review) {
    RecordBatch batch;
    TRY(stage_review(path, review, batch));
    // The blobs reach the disk before a file that names them.
    return commit_review_records(batch);
}

Status stage_review(const fs::path& path, const Review& review, RecordBatch& batch) {
    if (review_chain_length(review) > k_max_review_chain)
        return failure(k_review_chain_too_deep);
    auto folder = review_blob_folder(path);
    TRY(create_folders(folder));

    StoredReview top;
    StoredReview* target = &top;
    std::set<std::string> referenced;
    for (const Review* level = &review; level; level = level->previous.get()) {
        copy_level_fields(*target, *level);
        for (const auto& [side, ids] : {std::pair{&level->before, &target->before},
                                        std::pair{&level->after, &target->after}}) {
            for (const auto& [file, bytes] : *side) {
                // Each content once: a blob in place is read and checked before it is kept.
                auto id = sha1_hex(bytes);
                if (referenced.insert(id).second)
                    TRY(write_review_blob(folder, id, bytes, batch.files()));
                ids->emplace_hint(ids->end(), file, std::move(id));
            }
        }
        if (level->previous) {
            target->previous = std::make_unique<StoredReview>();
            target = target->previous.get();
        }
    }
    auto text = TRY(review_file_text(top));
    return stage_review_text(batch, path, text, std::move(referenced));
}

Status store_review_naming_blobs(const fs::path& path, const StoredReview& review) {
    auto referenced = TRY(referenced_blobs(review));
    return write_review_file(path, review, referenced);
}

Status stage_review_naming_blobs(const fs::path& path, const StoredReview& review,
                                 RecordBatch& batch) {
    auto referenced = TRY(referenced_blobs(review));
    auto text = TRY(review_file_text(review));
    return stage_review_text(batch, path, text, std::move(referenced));
}

Status commit_review_records(RecordBatch& batch) {
    return batch.commit([](const fs::path& path, FlushedEntry entry) {
        reach(entry == FlushedEntry::File ? ReviewWriteStep::BlobFlushed
                                          : ReviewWriteStep::BlobFolderFlushed,
              path);
    });
}

Status remove_stored_review(const fs::path& path) {
    TRY(remove_file(path));
    (void)remove_tree(review_blob_folder(path));
    return {};
}

Status detach_previous_review(const fs::path& path) {
    auto counted = TRY(read_counted_review(path));
    const std::string& text = counted.text;
    auto members = TRY(scan_top_level(text));
    if (!member_is(text, last_member(members, "active"), "true"))
        return {};
    const auto* previous = last_member(members, "previous");
    if (!previous || member_is(text, previous, "null"))
        return {};
    // Every occurrence of the key becomes null, so that the value that counts is null.
    std::string detached;
    std::size_t copied = 0;
    for (const auto& member : members) {
        if (member.key != "previous")
            continue;
        detached.append(text, copied, member.value_start - copied);
        detached += "null";
        copied = member.value_end;
    }
    detached.append(text, copied, std::string::npos);
    // Every other member keeps its text, so a file in the stored layout stays in it.
    return write_file_atomic(path, detached);
}

} // namespace quillora
