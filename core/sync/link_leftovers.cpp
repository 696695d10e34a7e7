/*
 * Brackets the write of a folder's link file with a recorded intent, and at a later start works
 * through the intents still lying there to delete the temporaries left behind. A record holds the
 * folder's path, to find it again, and its device and inode, to be sure it is the same one.
 * Settling a record answers true when nothing remains to be done for it and false when it is to be
 * tried again.
 */
#include "core/sync/link_leftovers.hpp"

#include "core/sync/sync_json.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/stray_temporaries.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

// The stem of the link file's temporaries: its name without its extension.
constexpr std::string_view k_link_stem = ".quillora-sync";

bool is_link_temporary(std::string_view name) {
    // "<stem>.<uuid>.tmp" of exactly this stem.
    constexpr std::size_t k_tail = 1 + 36 + 4;
    // The length must be 14 + 41 = 55, so a longer name with the same start, such as
    // ".quillora-sync-old.<uuid>.tmp" at 59, is not taken.
    return name.size() == k_link_stem.size() + k_tail && name.starts_with(k_link_stem) &&
           is_atomic_temporary_name(name);
}

bool settle_link(const Json& record, std::chrono::system_clock::time_point started) {
    if (!record.is_object() || !record.contains("folder") || !record["folder"].is_string())
        return true; // not ours to act on
    auto device = record.contains("device") ? json_to_u64(record["device"]) : std::nullopt;
    auto inode = record.contains("inode") ? json_to_u64(record["inode"]) : std::nullopt;
    // Without both numbers the folder can never be recognised, so another try would gain nothing.
    if (!device || !inode)
        return true;
    fs::path path(record["folder"].get<std::string>());
    auto folder = Folder::open(path, Links::NoFollow);
    if (!folder) {
        // Gone, or a link by now: nothing of ours is there. Anything else is tried again.
        auto info = file_info_if_present(path, Links::NoFollow);
        // A failed look-up, or a folder that is there but would not open, gives false.
        return info && (!*info || (*info)->type != EntryType::Folder);
    }
    auto identity = folder->identity();
    if (!identity)
        return false;
    // Another folder now at the same path has a different identity: it is left untouched, and the
    // record still counts as settled.
    if (*identity == FileIdentity{*device, *inode})
        remove_abandoned_link_temporaries(*folder, file_time_of(started));
    return true;
}

} // namespace

timespec file_time_of(std::chrono::system_clock::time_point time) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
    // The cast drops the fraction: 1.25 s gives tv_sec 1 and tv_nsec 250000000.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec stamp{};
    stamp.tv_sec = static_cast<std::time_t>(seconds.count());
    stamp.tv_nsec = static_cast<long>((since - seconds).count());
    return stamp;
}

void remove_abandoned_link_temporaries(const Folder& folder, const timespec& before) {
    auto listing = folder.open_folder(".");
    if (!listing)
        return;
    std::vector<std::string> found;
    // Names are gathered first and removed afterwards, so deletions do not disturb the reading. A
    // read error ends the loop as the end of the folder does, and the names found so far are still
    // removed.
    for (;;) {
        auto entry = listing->next();
        if (!entry || !*entry)
            break;
        if ((*entry)->type == EntryType::File && is_link_temporary((*entry)->name_view()))
            found.emplace_back((*entry)->name);
    }
    for (const auto& name : found)
        (void)remove_abandoned_temporary(*listing, name, before);
}

std::optional<SyncIntent> begin_link_intent(const fs::path& intent_folder, const Folder& folder) {
    if (intent_folder.empty())
        return std::nullopt;
    auto identity = folder.identity();
    auto where = folder.location();
    if (!identity || !where)
        return std::nullopt;
    Json record{
        {"folder", where->native()}, {"device", identity->device}, {"inode", identity->inode}};
    auto begun = SyncIntent::begin(intent_folder, k_link_intent, record);
    if (!begun)
        return std::nullopt;
    return std::optional<SyncIntent>(std::move(*begun));
}

SyncStatus write_recorded_sync_metadata(const fs::path& intent_folder, const Folder& folder,
                                        const SyncMeta& meta) {
    // Recorded before the write starts, since a kill during the write must leave the record in
    // place.
    auto intent = begin_link_intent(intent_folder, folder);
    auto written = write_sync_metadata(folder, meta);
    // Ended after a failed write too; the caller gets the write's own status.
    if (intent)
        intent->end();
    return written;
}

void settle_left_links(const fs::path& intent_folder, std::chrono::system_clock::time_point started,
                       const std::function<bool()>& stop) {
    settle_left_intents(
        intent_folder, k_link_intent, started,
        [started](const Json& record, const std::optional<Json>&) {
            return settle_link(record, started);
        },
        stop);
}

} // namespace quillora::sync
