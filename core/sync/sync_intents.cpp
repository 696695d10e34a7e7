/*
 * Keeps a JSON record on disk while a command runs, so that a later start can settle what a killed
 * one left. SyncIntent::begin writes the record and locks it, add puts a second record beside it,
 * and end removes both. settle_left_intents goes over the older records of one kind, passes those
 * whose lock it wins to the settler, and removes them unless the settler answers false. The lock
 * is what tells a running command from an ended one.
 */
#include "core/sync/sync_intents.hpp"

#include "core/sync/sync_text.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/uuid.hpp"

#include <vector>

namespace quillora::sync {

namespace fs = std::filesystem;

namespace {

// 16 MiB.
constexpr std::uint64_t k_max_record_bytes = 1 << 24;
constexpr std::string_view k_more_ending = ".more.json";

Result<Json> read_record(const fs::path& path) {
    auto bytes = TRY(read_small_regular_file(path, k_max_record_bytes));
    return parse_stored_json(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path.native());
}

Status write_record(const fs::path& path, const Json& record) {
    auto text = TRY(to_stored_json(record));
    return write_file_atomic(path, text);
}

// The last-write time of `info` as a clock time.
std::chrono::system_clock::time_point written_at(const FileInfo& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.modified.tv_sec) +
            std::chrono::nanoseconds(info.modified.tv_nsec)));
}

} // namespace

// Turns "redownload-1-x.json" into "redownload-1-x.more.json" in the same folder. The name must
// end in ".json": the five characters are cut off unchecked.
fs::path more_record_path(const fs::path& intent) {
    auto name = intent.filename().native();
    name.resize(name.size() - std::string_view(".json").size());
    return intent.parent_path() / (name + std::string(k_more_ending));
}

Result<SyncIntent> SyncIntent::begin(const fs::path& folder, std::string_view kind,
                                     const Json& record) {
    // Without a folder the intent has an empty path, which makes add and end do nothing, so
    // callers need no case of their own.
    if (folder.empty())
        return SyncIntent({}, std::nullopt);
    TRY(create_folders(folder));
    auto path = folder / (std::string(kind) + "-" + std::to_string(now_millis()) + "-" +
                          new_uuid_v4() + ".json");
    TRY(write_record(path, record));
    // The file must exist before it can be locked, so another start may take it in between. The
    // command then fails here, before it has done any work that would need settling.
    auto lock = FileLock::try_acquire(path);
    if (!lock || !*lock) {
        (void)remove_file(path);
        return failure(lock ? std::string("the intent was taken by another start") : lock.error());
    }
    return SyncIntent(std::move(path), std::move(**lock));
}

Status SyncIntent::add(const Json& record) {
    if (m_path.empty())
        return {};
    return write_record(more_record_path(m_path), record);
}

// The second record goes first: in the other order, a kill in between would leave one that
// intent_names passes over and nothing would clear. The lock is let go last, and the emptied path
// makes a repeated call harmless.
void SyncIntent::end() {
    if (m_path.empty())
        return;
    (void)remove_file(more_record_path(m_path));
    (void)remove_file(m_path);
    m_path.clear();
    m_lock.reset();
}

namespace {

// The names of the intents of `kind` in the open `listing`.
std::vector<std::string> intent_names(Folder& listing, std::string_view kind) {
    // The dash keeps a kind from matching a longer one that begins with the same letters.
    const std::string prefix = std::string(kind) + "-";
    std::vector<std::string> names;
    for (;;) {
        auto entry = listing.next();
        // An error while listing ends the loop just as the end of the folder does; the names found
        // so far are still used.
        if (!entry || !*entry)
            break;
        std::string name((*entry)->name);
        // Second records end in ".json" too, so they need their own exclusion or they would be
        // settled as intents.
        if (name.starts_with(prefix) && name.ends_with(".json") && !name.ends_with(k_more_ending) &&
            (*entry)->type == EntryType::File)
            names.push_back(std::move(name));
    }
    return names;
}

// Whether the intent `name` of `listing` was written before `started`: one written since may be
// a command of this process that runs just now.
bool left_before(const Folder& listing, const std::string& name,
                 std::chrono::system_clock::time_point started) {
    auto info = listing.info(name.c_str());
    return info && info->type == EntryType::File && written_at(*info) < started;
}

} // namespace

void settle_left_intents(const fs::path& folder, std::string_view kind,
                         std::chrono::system_clock::time_point started, const IntentSettler& settle,
                         const std::function<bool()>& stop, const IntentChoice& chosen) {
    auto listing = Folder::open(folder, Links::NoFollow);
    if (!listing)
        return;
    // The names are collected before the loop starts, so its removals don't disturb the listing.
    for (const auto& name : intent_names(*listing, kind)) {
        if (stop())
            return;
        auto path = folder / name;
        if (!left_before(*listing, name, started))
            continue; // a command of a running instance may have written it just now
        // The record is written whole once, before its command takes it: it can be read first.
        auto record = read_record(path);
        // The choice is made before the lock is tried, so an intent that isn't picked is never
        // locked. An unreadable record reaches `chosen` as nullopt.
        if (chosen && !chosen(record ? std::optional<Json>(*record) : std::nullopt))
            continue;
        auto lock = FileLock::try_acquire(path);
        // Winning the lock isn't enough: end() removes the file while still holding it, so the
        // lock may belong to a file that the path no longer names.
        if (!lock || !*lock || !(*lock)->still_names(path))
            continue; // its command still runs
        auto more_path = more_record_path(path);
        std::optional<Json> more;
        // Read only under the lock, since a running command may still add it. If it is missing or
        // unreadable, the settler gets nullopt and must manage with the first record.
        if (auto more_info = file_info(more_path, Links::NoFollow); more_info) {
            auto read = read_record(more_path);
            if (read)
                more = std::move(*read);
        }
        // A settler that answers false keeps both files for a later try. An unreadable intent
        // skips the settler and is removed, as nothing could ever be settled from it.
        if (record && !settle(*record, more))
            continue;
        (void)remove_file(more_path);
        (void)remove_file(path);
    }
}

std::vector<Json> left_intent_records(const fs::path& folder, std::string_view kind,
                                      std::chrono::system_clock::time_point started) {
    std::vector<Json> records;
    auto listing = Folder::open(folder, Links::NoFollow);
    if (!listing)
        return records;
    for (const auto& name : intent_names(*listing, kind)) {
        if (!left_before(*listing, name, started))
            continue;
        // Takes no lock and removes nothing; unreadable records are passed over and their files
        // stay.
        if (auto record = read_record(folder / name))
            records.push_back(std::move(*record));
    }
    return records;
}

} // namespace quillora::sync
