/*
 * Opens a command's project folder once, without following a link at the path itself, and words
 * the failures. open_sync_root leaves failures other than a link to the function its caller
 * passes, and open_sync_root_to_pack is such a caller.
 */
#include "core/sync/sync_root.hpp"

#include "core/projects/project_handle.hpp"
#include "platform/fs/file_status.hpp"

namespace quillora::sync {

SyncError linked_root_error(const std::string& project_root) {
    return sync_error_io(project_root + ": " + ProjectHandle::k_project_folder_is_link).error();
}

namespace {

// `text` without the trailing "/" and "/." that would make the system follow a link in its last
// component.
std::string without_trailing_separators(std::string text) {
    // Loops because one cut can uncover the next: "/a/b/./" becomes "/a/b/." and then "/a/b". The
    // size tests keep "/" and "/." from being cut to nothing.
    for (;;) {
        if (text.size() > 1 && text.back() == '/')
            text.pop_back();
        else if (text.size() > 2 && text.ends_with("/."))
            text.resize(text.size() - 2);
        else
            return text;
    }
}

} // namespace

SyncResult<Folder>
open_sync_root(const std::string& project_root,
               const std::function<SyncError(const std::string& error)>& otherwise) {
    std::filesystem::path root(without_trailing_separators(project_root));
    auto folder = Folder::open(root, Links::NoFollow);
    if (folder)
        return std::move(*folder);
    // The link case is known by the ending of the error text alone. The refusal names the path as
    // the caller gave it, not the shortened one.
    if (folder.error().ends_with(k_folder_link_text))
        return std::unexpected(linked_root_error(project_root));
    return std::unexpected(otherwise(folder.error()));
}

SyncResult<Folder> open_sync_root_to_pack(const std::string& project_root) {
    return open_sync_root(project_root, [&](const std::string& error) {
        // Looks again, this time through links, merely to choose the message; the open has already
        // failed.
        if (is_directory_following_links(project_root))
            return sync_error_io("failed to read folder " + project_root + ": " + error).error();
        return sync_error_io("project folder not found: " + project_root).error();
    });
}

} // namespace quillora::sync
