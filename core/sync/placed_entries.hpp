#pragma once

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/result.hpp"

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace quillora::sync {

// What a download placed in its staging folder: every entry under it, by its path relative to
// that folder ("chapters/one.tex"), as it was once placed: which file it is and, for a file, its
// size, last-write time and change time (which no program can set back, so an edit in place that
// keeps the size and puts the last-write time back still shows). An undo takes out only what is
// still just so; what another program wrote meanwhile (a new entry, a file rewritten or edited in
// place) is never the download's. One thread.
class PlacedEntries {
  public:
    // Records every entry under the open `folder`, never through a link. Fails with the
    // system's text.
    [[nodiscard]] static Result<PlacedEntries> record(const Folder& folder);

    // The entry `name` (recorded under that path) was just moved into `parent` by the download
    // itself: a move sets its change time, so its record takes the one it has there now, when it
    // is still the same file.
    void moved(const Folder& parent, const std::string& name);

    // Whether the entry `name` of `parent`, placed at `path`, is still just as placed: the same
    // file, unchanged, and for a folder everything in it too, with nothing added.
    [[nodiscard]] bool unchanged(const Folder& parent, const std::string& name,
                                 const std::string& path) const;

    // Removes the entry `name` of `parent`, placed at `path`, as far as it is still as placed:
    // a file or link that is, a folder once everything in it is gone. Anything else stays where
    // it is; `kept` receives `shown_parent` joined with the paths of the folders that keep
    // something (the folder an entry stands in). Failures to remove keep the entry too.
    void remove_placed(const Folder& parent, const std::string& name, const std::string& path,
                       const std::string& shown_parent, std::vector<std::string>& kept) const;

  private:
    struct Placed {
        EntryType type = EntryType::Other;
        FileIdentity identity;
        std::uint64_t size = 0;
        timespec modified{};
        timespec changed{};
    };
    Status record_folder(const Folder& folder, const std::string& path);
    bool is_as_placed(const FileInfo& info, const std::string& path) const;

    std::map<std::string, Placed> m_entries;
};

} // namespace quillora::sync
