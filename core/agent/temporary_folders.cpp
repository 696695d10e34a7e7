#include "core/agent/temporary_folders.hpp"

#include "platform/fs/file_status.hpp"

#include <vector>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// The path made absolute and normal, and its resolved form when it resolves.
std::vector<fs::path> forms_of(const fs::path& path) {
    std::error_code error;
    auto absolute = fs::absolute(path, error);
    std::vector<fs::path> forms = {(error ? path : absolute).lexically_normal()};
    if (auto resolved = canonical_path(path))
        forms.push_back(*resolved);
    return forms;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_in(const fs::path& inner, const fs::path& outer) {
    auto at = inner.begin();
    for (const auto& component : outer) {
        if (component.empty())
            continue; // the empty last component of a trailing separator
        if (at == inner.end() || *at != component)
            return false;
        ++at;
    }
    return true;
}

} // namespace

TemporaryFolders temporary_folders_for(const fs::path& project_root,
                                       const std::optional<std::string>& tmpdir) {
    std::vector<fs::path> temporary = forms_of("/tmp");
    if (tmpdir && !tmpdir->empty())
        for (auto& form : forms_of(*tmpdir))
            temporary.push_back(std::move(form));
    for (const auto& root : forms_of(project_root))
        for (const auto& folder : temporary)
            if (lies_in(root, folder) || lies_in(folder, root))
                return TemporaryFolders::Excluded;
    return TemporaryFolders::Writable;
}

} // namespace quillora
