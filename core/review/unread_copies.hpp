#pragma once

#include "core/backend/shutdown_check.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillora {

// Copies of the project files that a split scan left unread, each taken from the project once:
// the first reader of a file stores it as a review blob of a folder of its own (hashed and
// written a piece at a time, never held whole) and every later reader takes that blob, so that
// the history's first commit and a new proposal's workspace and snapshots hold the same bytes,
// whatever another program does to the file in between. The folder is locked while the copies
// live and removed with them; a folder of copies that a stopped program left is removed by the
// next one made beside it, and by the start-up's sweep. One thread at a time.
class UnreadCopies {
  public:
    // A folder of copies "turn-files-<uuid>" made in `parent` (with its missing parents), the
    // unlocked folders of that name there removed first. Fails with the system's text.
    [[nodiscard]] static Result<std::shared_ptr<UnreadCopies>>
    make(const std::filesystem::path& parent);

    UnreadCopies(const UnreadCopies&) = delete;
    UnreadCopies& operator=(const UnreadCopies&) = delete;
    ~UnreadCopies();

    const std::filesystem::path& folder() const { return m_folder; }

    // The blob id of the copy of `path`, made from the file `open` opens (read from its start)
    // when the path has none yet; none when the file was gone when it was first read (`open`
    // gave nothing), and so for every later reader. `stop` is heard between pieces
    // (k_shutting_down). A failed copy leaves nothing and is not remembered; it fails with `open`'s
    // failure or "<shown>: <text>".
    [[nodiscard]] Result<std::optional<std::string>>
    take(const std::string& path, const std::function<Result<std::optional<File>>()>& open,
         const std::filesystem::path& shown, const ShutdownCheck& stop);

    // What take made of `path` already: nothing when it was never taken; a none inside when the
    // file was gone.
    const std::optional<std::string>* find(const std::string& path) const;

  private:
    UnreadCopies(std::filesystem::path folder, FileLock lock)
        : m_folder(std::move(folder)), m_lock(std::move(lock)) {}

    std::filesystem::path m_folder;
    FileLock m_lock;
    std::map<std::string, std::optional<std::string>> m_ids;
};

// Removes the folders of copies in `parent` ("turn-files-<uuid>", named as make names them; any
// other name is left alone) that no living holder locks: what a program stopped while it held
// them left. Every failure is ignored (a folder that cannot be listed or removed is left for the
// next time).
void remove_left_unread_copies(const std::filesystem::path& parent);

} // namespace quillora
