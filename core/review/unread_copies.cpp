#include "core/review/unread_copies.hpp"

#include "core/review/review_store.hpp"
#include "platform/fs/flush_batch.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_copies_prefix = "turn-files-";

// Whether `name` is that of a folder of copies as make names them: the prefix, then a UUID as
// new_uuid_v4 writes it (of its variant too). Any other name is not ours to remove.
bool is_copies_folder_name(std::string_view name) {
    if (!name.starts_with(k_copies_prefix))
        return false;
    auto uuid = name.substr(k_copies_prefix.size());
    constexpr std::size_t k_variant_digit = 19;
    return is_uuid_v4_text(uuid) &&
           std::string_view("89ab").find(uuid[k_variant_digit]) != std::string_view::npos;
}

} // namespace

void remove_left_unread_copies(const fs::path& parent) {
    auto listed = Folder::open(parent, Links::NoFollow);
    if (!listed)
        return;
    std::vector<std::string> names;
    for (;;) {
        auto entry = listed->next();
        if (!entry || !*entry)
            break;
        if ((*entry)->type == EntryType::Folder && is_copies_folder_name((*entry)->name_view()))
            names.emplace_back((*entry)->name_view());
    }
    for (const auto& name : names) {
        // Only a folder whose lock is taken is known to be unused. One whose lock fails (it
        // cannot be opened: its permissions were changed, or the process is out of descriptors
        // or locks) may still be held, and is left for the next sweep: that of the next folder
        // of copies made here, or of the next start.
        auto lock = FileLock::try_acquire(parent / name);
        if (lock && *lock && (*lock)->still_names(parent / name))
            (void)remove_tree(parent / name);
    }
}

Result<std::shared_ptr<UnreadCopies>> UnreadCopies::make(const fs::path& parent) {
    TRY(create_folders(parent));
    remove_left_unread_copies(parent);
    // Locked from its making: a folder that another program's sweep took in the moment between
    // its making and its lock is met by making another.
    std::string missed = "no folder could be made";
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto folder = parent / (std::string(k_copies_prefix) + new_uuid_v4());
        if (!TRY(create_folder_exclusive(folder)))
            continue;
        auto lock = FileLock::acquire(folder);
        if (lock && lock->still_names(folder))
            return std::shared_ptr<UnreadCopies>(new UnreadCopies(folder, std::move(*lock)));
        // A folder that could not be locked is ours (made just now, under a name no other
        // program makes) and holds nothing yet: it goes at once rather than wait for a sweep.
        // One that was locked but no longer stands at its name was taken by a sweep already.
        if (!lock)
            (void)remove_empty_folder(folder);
        missed = folder.string() + ": " +
                 (lock ? std::string("removed while it was made") : lock.error());
    }
    return failure(missed);
}

UnreadCopies::~UnreadCopies() {
    (void)remove_tree(m_folder);
}

Result<std::optional<std::string>>
UnreadCopies::take(const std::string& path,
                   const std::function<Result<std::optional<File>>()>& open, const fs::path& shown,
                   const ShutdownCheck& stop) {
    if (auto found = m_ids.find(path); found != m_ids.end())
        return found->second;
    auto file = TRY(open());
    if (!file)
        return m_ids.emplace(path, std::nullopt).first->second;
    // The copies are never flushed: one that a reader keeps is linked into its own folder and
    // flushed there, where a record names it.
    FlushBatch unflushed;
    auto id = write_review_blob_streamed(m_folder, *file, unflushed, stop);
    if (!id && id.error() == k_shutting_down)
        return std::unexpected(std::move(id.error()));
    if (!id)
        return failure(lossy_path_text(shown) + ": " + id.error());
    return m_ids.emplace(path, std::move(*id)).first->second;
}

const std::optional<std::string>* UnreadCopies::find(const std::string& path) const {
    auto found = m_ids.find(path);
    return found == m_ids.end() ? nullptr : &found->second;
}

} // namespace quillora
