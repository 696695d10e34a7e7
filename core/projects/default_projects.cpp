/*
 * Searches a few fixed folders under the user's Documents for LaTeX projects and orders them by
 * latest activity. Each folder is listed one level deep; a visible subfolder that directly holds a
 * LaTeX source becomes a project, dated by the newest time found in it. The result can then be
 * turned into JSON. Files are judged by name, type and time, not by content.
 */
#include "core/projects/default_projects.hpp"

#include "core/projects/change_token.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 3> k_candidates = {"Quillora", "codex-orvel", "Codex-Orvel"};
// The nested paths need naming here because the scan in latest_activity looks only at direct
// entries.
constexpr std::array<const char*, 6> k_activity_files = {
    "main.tex",
    "document.tex",
    ".orvel/build/main.pdf",
    ".codexorvel/history/.git/logs/HEAD",
    ".codexorvel/history/logs/HEAD",
    ".claudeorvel/history.git/.git/refs/heads/master"};

bool is_latex_source(const fs::path& path) {
    auto extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".tex" || extension == ".ltx";
}

// Last-write time in milliseconds, following links; 0 when it cannot be read.
std::uint64_t modified_millis(const fs::path& path) {
    auto status = file_info(path, Links::Follow);
    if (!status)
        return 0;
    return unix_millis(status->modified);
}

// The two usual names are tried first, since a hit spares listing the folder. A folder that cannot
// be listed counts as holding no source.
bool holds_latex_source(const fs::path& folder) {
    if (is_file_following_links(folder / "main.tex") ||
        is_file_following_links(folder / "document.tex"))
        return true;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_file_following_links(it->path()) && is_latex_source(it->path()))
            return true;
    }
    return false;
}

std::uint64_t latest_activity(const fs::path& folder) {
    // The folder's own time changes when entries come or go but not when a file is edited in
    // place, so files are dated too. A missing file counts as 0 and cannot win.
    auto latest = modified_millis(folder);
    for (const char* activity : k_activity_files) {
        latest = std::max(latest, modified_millis(folder / activity));
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (is_file_following_links(it->path()))
            latest = std::max(latest, modified_millis(it->path()));
    }
    return latest;
}

} // namespace

Result<std::vector<DefaultProject>> discover_default_projects(const Backend& backend) {
    std::vector<DefaultProject> found;
    std::set<fs::path> seen;
    auto documents = backend->home / "Documents";
    for (const char* candidate : k_candidates) {
        auto folder = documents / candidate;
        if (!is_directory_following_links(folder))
            continue;
        auto canonical = TRY(canonical_path(folder));
        // Two candidates that lead to one folder, for instance through a link, are reported once,
        // under the earlier name in k_candidates.
        if (!seen.insert(canonical).second)
            continue;
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error)
            return failure("Failed to read default project directory: " + os_error_text(error));
        // An error while advancing ends only this folder's listing and keeps what was found,
        // unlike the failure to open it above.
        for (fs::directory_iterator end; it != end; it.increment(error)) {
            if (error)
                break;
            auto path = it->path();
            auto name = path.filename().native();
            if (!is_directory_following_links(path) || name.starts_with('.'))
                continue;
            if (!holds_latex_source(path))
                continue;
            found.push_back(DefaultProject{lossy_path_text(path), lossy_utf8(name),
                                           latest_activity(path),
                                           is_file_following_links(path / "main.tex") ||
                                               is_file_following_links(path / "document.tex")});
        }
    }
    // Equal times keep the order of discovery: 50, 90, 50 becomes 90, then the first 50, then the
    // second.
    std::stable_sort(found.begin(), found.end(), [](const auto& left, const auto& right) {
        return left.last_modified > right.last_modified;
    });
    return found;
}

OrderedJson default_projects_reply(const std::vector<DefaultProject>& projects) {
    // Starts as an array so that an empty list gives [] rather than null.
    auto list = OrderedJson::array();
    for (const auto& project : projects) {
        OrderedJson entry = OrderedJson::object();
        entry["path"] = project.path;
        entry["name"] = project.name;
        entry["last_modified"] = project.last_modified;
        entry["has_main_tex"] = project.has_main_tex;
        list.push_back(std::move(entry));
    }
    return list;
}

} // namespace quillora
