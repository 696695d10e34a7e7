/*
 * Makes temporary zips that are locked while in use, and removes those left by processes that
 * ended early. create_temp_zip and is_sync_temp_zip_name share one name pattern and must change
 * together. The file lock joins the two sides: TempZip carries it, and the sweep passes over a
 * file whose lock it cannot take.
 */
#include "core/sync/temp_zip.hpp"

#include "core/sync/sync_text.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/fs/output_file.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quillora::sync {

namespace {

// A prefix handed to create_temp_zip has to be listed here, or the sweep does not recognise its
// zips.
constexpr std::array<std::string_view, 3> k_prefixes = {"quillora-sync-", "quillora-upload-",
                                                        "quillora-create-"};

bool is_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `text` ends with "-" and a hyphenated lower-case UUID.
bool ends_with_uuid(std::string_view text) {
    // One hyphen and the 36 characters of the UUID.
    constexpr std::size_t k_length = 37;
    if (text.size() < k_length || text[text.size() - k_length] != '-')
        return false;
    auto uuid = text.substr(text.size() - 36);
    for (std::size_t at : {8u, 13u, 18u, 23u})
        if (uuid[at] != '-')
            return false;
    // Start and length of the groups 8-4-4-4-12 between the hyphens tested above; the last one
    // ends at 24 + 12 = 36.
    for (auto [from, length] : {std::pair{0u, 8u}, {9u, 4u}, {14u, 4u}, {19u, 4u}, {24u, 12u}})
        if (!is_lower_hex(uuid.substr(from, length)))
            return false;
    return true;
}

// Joins the seconds and nanoseconds into the clock's own unit, so that the result can be compared
// with the process's start.
std::chrono::system_clock::time_point written_at(const FileInfo& info) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.modified.tv_sec) +
            std::chrono::nanoseconds(info.modified.tv_nsec)));
}

} // namespace

Result<TempZip> create_temp_zip(std::string_view prefix, const std::string& name,
                                const std::filesystem::path& folder) {
    const auto place = folder.empty() ? system_temp_folder() : folder;
    std::string stem =
        std::string(prefix) + project_folder_name(name) + "-" + std::to_string(now_millis());
    constexpr int k_attempts = 8;
    // The first try uses the plain name, such as "quillora-sync-Notes-1700000000000.zip". Later
    // tries add a UUID, since two zips for the same project name in one millisecond would want the
    // same file.
    for (int attempt = 0;; ++attempt) {
        auto path = place / (attempt == 0 ? stem + ".zip" : stem + "-" + new_uuid_v4() + ".zip");
        auto created = open_file(path, k_private_new_file);
        if (created) {
            // An error from the lock ends the work at once, while a lock held elsewhere leads to
            // another try under a new name, up to eight in all.
            auto lock = FileLock::try_acquire(path);
            if (lock && *lock)
                return TempZip{std::move(path), std::move(*created),
                               std::make_shared<const FileLock>(std::move(**lock))};
            // A start-up sweep took the file in the moment before it was locked: it removes it.
            if (!lock || attempt + 1 == k_attempts)
                return failure(lock ? std::string("the temporary zip was taken meanwhile")
                                    : lock.error());
            continue;
        }
        // Another name helps only when something already stands at this path, a link included.
        // Other failures, such as a missing folder, are returned at once.
        bool taken = file_info(path, Links::NoFollow).has_value();
        if (!taken || attempt + 1 == k_attempts)
            return failure(created.error());
    }
}

bool is_sync_temp_zip_name(std::string_view name) {
    auto prefix = std::find_if(k_prefixes.begin(), k_prefixes.end(),
                               [&](std::string_view p) { return name.starts_with(p); });
    if (prefix == k_prefixes.end() || !name.ends_with(".zip"))
        return false;
    // The 4 is the length of ".zip". The prefixes end with "-", so prefix and ending cannot
    // overlap and the length cannot fall below zero.
    auto middle = name.substr(prefix->size(), name.size() - prefix->size() - 4);
    if (ends_with_uuid(middle))
        middle.remove_suffix(37);
    // The last dash counts because project names may hold dashes: "a-b-1700" splits into "a-b" and
    // "1700". A middle of "-1700" has no name part and is refused.
    auto dash = middle.rfind('-');
    return dash != std::string_view::npos && dash > 0 && is_digits(middle.substr(dash + 1));
}

void remove_abandoned_sync_zips(const std::filesystem::path& folder,
                                std::chrono::system_clock::time_point started,
                                const std::function<bool()>& stop) {
    auto listing = Folder::open(folder);
    if (!listing)
        return;
    // The names are collected before anything is removed, so the folder does not change under the
    // listing. A read error ends the listing, and the names found so far are still handled.
    std::vector<std::string> names;
    for (;;) {
        auto entry = listing->next();
        if (!entry || !*entry)
            break;
        if ((*entry)->type == EntryType::File && is_sync_temp_zip_name((*entry)->name_view()))
            names.emplace_back((*entry)->name);
    }
    for (const auto& name : names) {
        if (stop())
            return;
        // Asked anew, as the file may have changed since it was listed. A file written exactly at
        // `started` is kept.
        auto info = listing->info(name.c_str());
        if (!info || info->type != EntryType::File || written_at(*info) >= started)
            continue;
        auto path = folder / name;
        // The lock belongs to the file that was opened, so still_names makes sure the path has not
        // passed to another file before the removal by path. The lock is held until after that
        // removal.
        auto lock = FileLock::try_acquire(path);
        if (!lock || !*lock || !(*lock)->still_names(path))
            continue; // a running command holds it
        (void)remove_file(path);
    }
}

} // namespace quillora::sync
