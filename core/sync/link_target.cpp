/*
 * Follows a link by hand, one name at a time, and gives the file or folder it ends at while the
 * walk stays inside the project folder. `at` holds the real folders walked so far and `pending`
 * the names still to walk; a link's text is put in front of `pending`. Each look-up opens the
 * folders again from the root without following links. An empty result means the target is refused
 * or not there, while an error means a folder or link could not be read.
 */
#include "core/sync/link_target.hpp"

#include "core/sync/project_walk.hpp"
#include "platform/fs/file_io.hpp"

#include <deque>
#include <vector>

namespace quillora::sync {

namespace {

namespace fs = std::filesystem;

// Ends loops: with a -> b and b -> a, the walk gives up on meeting the 41st link.
constexpr int k_most_links = 40;

// The components of a link's text, in order ("" and "." left out, ".." kept).
std::deque<std::string> components_of(std::string_view text) {
    // "/a//./../b/" gives "a", "..", "b". The leading slash is lost, so whether a text is absolute
    // has to be tested on the text itself.
    std::deque<std::string> parts;
    while (!text.empty()) {
        auto slash = text.find('/');
        auto part = text.substr(0, slash);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        text.remove_prefix(slash + 1);
    }
    return parts;
}

// `path` without the leading `top` when it lies at or below that folder.
std::optional<std::string_view> below(std::string_view path, std::string_view top) {
    while (top.size() > 1 && top.back() == '/')
        top.remove_suffix(1);
    if (top == "/")
        return path.substr(1);
    // The character after `top` must be a slash: "/w/app2" is not below "/w/app", while "/w/app/x"
    // gives "/x".
    if (!path.starts_with(top) || (path.size() > top.size() && path[top.size()] != '/'))
        return std::nullopt;
    return path.substr(top.size());
}

// The folder at `at` (names from the project folder), opened from `root` down without following
// a link; nothing when a component is no folder (now).
Result<std::optional<Folder>> open_line(const Folder& root, const std::vector<std::string>& at) {
    // A handle of its own, replaced on the way down; with `at` empty it is the answer.
    std::optional<Folder> current(TRY(root.open_folder(".")));
    for (const auto& name : at) {
        auto child = TRY(current->open_folder_if_real(name.c_str()));
        if (!child)
            return std::optional<Folder>();
        current.emplace(std::move(*child));
    }
    return current;
}

fs::path joined(const std::vector<std::string>& at, const std::string& name) {
    fs::path path;
    for (const auto& part : at)
        path /= part;
    return path / name;
}

} // namespace

Result<std::optional<LinkTarget>> resolve_link_inside(const Folder& root, const fs::path& root_path,
                                                      const fs::path& folder_relative,
                                                      const std::string& name) {
    std::vector<std::string> at;
    for (const auto& part : folder_relative)
        at.push_back(part.native());
    std::deque<std::string> pending{name};
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        // `at` holds no links, so dropping its last name gives the true parent. An absolute link
        // such as "<project>/../etc" is stopped here too.
        if (part == "..") {
            if (at.empty())
                return std::optional<LinkTarget>(); // above the project folder
            at.pop_back();
            continue;
        }
        auto folder = TRY(open_line(root, at));
        if (!folder)
            return std::optional<LinkTarget>();
        auto info = folder->info(part.c_str());
        if (!info)
            return std::optional<LinkTarget>(); // nothing there
        if (info->type == EntryType::Link) {
            if (++links > k_most_links)
                return std::optional<LinkTarget>();
            auto text = TRY(read_link_in(*folder, part.c_str()));
            if (!text)
                return std::optional<LinkTarget>();
            std::string target(text->begin(), text->end());
            auto parts = components_of(target);
            if (target.starts_with('/')) {
                // An absolute link stays inside only through the project folder's own path.
                auto location = root.location();
                // The folder's present location and the caller's path may spell the same place
                // differently, and a link may use either: with /mnt/app and /w/app, "/w/app/x"
                // matches the second.
                std::optional<std::string_view> rest;
                if (location)
                    rest = below(target, location->native());
                if (!rest && root_path.is_absolute())
                    rest = below(target, root_path.native());
                if (!rest)
                    return std::optional<LinkTarget>();
                parts = components_of(*rest);
                // The rest counts from the project folder; a relative link goes on from the folder
                // that holds it, so there `at` stays.
                at.clear();
            }
            // With "y" still pending, a link to "../z" makes the queue "..", "z", "y".
            pending.insert(pending.begin(), parts.begin(), parts.end());
            continue;
        }
        fs::path relative = joined(at, part);
        if (pending.empty()) {
            if (is_skipped_path(relative) ||
                (info->type != EntryType::File && info->type != EntryType::Folder))
                return std::optional<LinkTarget>();
            return std::optional<LinkTarget>(
                LinkTarget{std::move(*folder), std::move(part), *info, std::move(relative)});
        }
        // Tested at each folder passed, since a later ".." hides it from the final path: "s/../a"
        // ends as "a".
        if (info->type != EntryType::Folder || is_skipped_folder_name(part))
            return std::optional<LinkTarget>();
        at.push_back(std::move(part));
    }
    return std::optional<LinkTarget>(); // a link to the project folder itself
}

} // namespace quillora::sync
