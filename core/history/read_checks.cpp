/*
 * Decides whether a finished read holds: a folder already noted as unsettled answers without
 * touching the disk, then the entered folders are looked up again, then those lacking a tracked
 * file.
 */
#include "core/history/read_checks.hpp"

#include "platform/fs/file_status.hpp"

#include <map>
#include <string_view>

namespace quillora {

namespace {

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

std::optional<std::filesystem::path> unsettled_read(const std::filesystem::path& project,
                                                    const ReadChecks& checks) {
    if (checks.unsettled)
        return checks.unsettled;
    for (const auto& folder : checks.entered)
        if (auto moved = moved_scanned_folder(project, folder))
            return moved;
    // Keys and pointers refer into checks.entered, which outlives the map.
    std::map<std::string_view, const ScannedFolder*> entered;
    for (const auto& folder : checks.entered)
        entered.emplace(folder.path, &folder);
    for (const auto& folder : checks.lacking) {
        auto path = folder.path.empty() ? project : project / folder.path;
        auto walked = entered.find(folder.path);
        // A listing disturbed midway may have missed the file.
        if (walked != entered.end() && walked->second->changed_while_listed)
            return path;
        // Only the project root, the empty path, may itself be a link.
        auto now = file_info(path, folder.path.empty() ? Links::Follow : Links::NoFollow);
        if (!now || now->type != EntryType::Folder || now->identity() != folder.identity ||
            !same_time(now->modified, folder.modified))
            return path;
    }
    return std::nullopt;
}

} // namespace quillora
