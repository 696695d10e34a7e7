/*
 * Puts one reviewed file back to its earlier content, but only while the project still holds what
 * the review recorded after the change. The path is checked first, then leftover temporaries are
 * cleared, the present file is compared with the after side, and only a match lets the before side
 * be written or the file removed. The comparison streams regular files through the project handle
 * and leaves other entries to the tree reader.
 */
#include "core/review/review_restore.hpp"

#include "core/projects/project_paths.hpp"
#include "core/review/pending_review.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/folder.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// How much of a file is compared at a time.
constexpr std::size_t k_compare_piece = std::size_t(1) << 20;

// Whether the open `file` holds exactly `bytes`, read a piece at a time: never whole.
Result<bool> file_holds(File& file, std::span<const std::uint8_t> bytes) {
    // One byte more than expected, up to the piece size, so a longer file shows itself in the same
    // read. For an empty side the buffer still has 1 byte, so a read of 0 means end of file.
    std::vector<std::uint8_t> piece(std::min(k_compare_piece, bytes.size() + 1));
    std::size_t at = 0;
    for (;;) {
        auto read = TRY(file.read_some(piece));
        if (read == 0)
            return at == bytes.size();
        // The length test comes first: it keeps the comparison inside bytes, and at never passes
        // bytes.size(), so the subtraction cannot wrap.
        if (read > bytes.size() - at ||
            !std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(read),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
        at += read;
    }
}

} // namespace

Result<bool> project_file_holds(ProjectHandle& project, const std::string& path,
                                const Bytes* side) {
    // An empty optional means the entry is not a regular file and the comparison is left to
    // read_tree_file below. The lambda gathers every failure so that the path is prefixed in one
    // place.
    auto compared = [&]() -> Result<std::optional<bool>> {
        auto name = TRY(enter_folder_of(project, path, MissingFolders::Existing));
        if (!name)
            return std::optional<bool>(side == nullptr);
        auto info = TRY(project.info(*name));
        if (!info)
            return std::optional<bool>(side == nullptr);
        if (info->type != EntryType::File)
            return std::optional<bool>();
        // A different size settles the answer without opening the file.
        if (!side || info->size != side->size())
            return std::optional<bool>(false);
        auto folder = TRY(project.current_folder());
        auto file = TRY(folder.open_file(
            name->c_str(),
            {.access = Access::Read, .links = Links::NoFollow, .blocking = Blocking::NoWait}));
        return std::optional<bool>(TRY(file_holds(file, *side)));
    }();
    if (!compared)
        return failure(path + ": " + compared.error());
    if (*compared)
        return **compared;
    auto current = TRY(read_tree_file(project, path));
    return current ? side != nullptr && *side == *current : side == nullptr;
}

Status check_review_path(const std::string& path) {
    std::size_t start = 0;
    // Both separators split the path: "src/.git/config" gives "src", then ".git", and is refused.
    // Whole components are compared, so ".gitignore" passes.
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        auto component = std::string_view(path).substr(start, end - start);
        if (component == ".git" || component == ".orvel" || component == ".codexorvel" ||
            component == ".claudeorvel")
            return failure("Refusing a protected path: " + path);
        start = end + 1;
    }
    return {};
}

Status restore_review_file(const fs::path& root, ProjectHandle& project, const Review& review,
                           const std::string& path) {
    TRY(resolve_project_path(root, path));
    TRY(check_review_path(path));
    // What an earlier undo of this file left when it was killed goes first.
    remove_temporaries_beside(project, {path});
    auto after = review.after.find(path);
    // A path absent from the after side passes a null side, which matches only when no file is
    // there now.
    bool unchanged = TRY(
        project_file_holds(project, path, after == review.after.end() ? nullptr : &after->second));
    if (!unchanged)
        return failure("File changed since review. Keep current contents or reload.");
    reach_accept_step(AcceptStep::UndoFileChecked);
    auto before = review.before.find(path);
    if (before != review.before.end())
        TRY(write_tree_file(project, path, before->second));
    else
        TRY(remove_tree_file(project, path));
    reach_accept_step(AcceptStep::UndoFileRestored);
    return {};
}

} // namespace quillora
