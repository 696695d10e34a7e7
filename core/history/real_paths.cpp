/*
 * Extends the base one component at a time and stops at the first link met.
 */
#include "core/history/real_paths.hpp"

#include "platform/fs/file_status.hpp"

namespace quillora {

Status check_no_links_on_way(const std::filesystem::path& base, std::string_view relative) {
    auto at = base;
    while (!relative.empty()) {
        // For ".git/info/exclude" the tests are base/.git, base/.git/info and
        // base/.git/info/exclude; base itself is not tested.
        auto slash = relative.find('/');
        at /= relative.substr(0, slash);
        relative =
            slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
        if (is_symlink_entry(at))
            return failure(at.string() + " is a symbolic link; document history only reads and "
                                         "writes real files and folders inside the project");
    }
    return {};
}

} // namespace quillora
