#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"

#include <string>

namespace quillora::sync {

// A folder that a download or re-download made inside another open folder, known by its name
// there and its identity, and held open so that it is reached wherever it goes. Move-only; one
// thread at a time.
struct OwnFolder {
    std::string name;
    Folder folder;
    FileIdentity identity;

    // Makes the folder `name` inside `parent` and opens it; false (creating nothing) when
    // anything already has that name. Fails with the system's text.
    [[nodiscard]] static Result<std::optional<OwnFolder>> make(const Folder& parent,
                                                               const std::string& name);

    // Whether `parent` still holds this very folder under its name (not moved, not replaced by
    // a link or another folder).
    [[nodiscard]] bool in_place(const Folder& parent) const;

    // Removes the folder with everything in it when it is still in place in `parent`; a link
    // that took its name is removed as a link (never followed); anything else there, and the
    // folder itself once moved away, are left alone. Failures are ignored.
    void remove_quietly(const Folder& parent) const;

    // The same, failing with the removal's text (its paths below `shown`, the folder's path) when
    // the folder in place could not be removed whole, a mount in it (k_other_file_system)
    // included.
    [[nodiscard]] Status remove(const Folder& parent, const std::string& shown) const;
};

} // namespace quillora::sync
